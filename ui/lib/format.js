// Numbers, sizes, times and addresses in the active language's forms.
import { h } from "./dom.js";

function locale() {
  return QL_LANG.locale;
}

export function fmtCount(n) {
  if (typeof n !== "number") return String(n ?? "");
  if (QL_LANG.active === "en") return String(n);
  return n.toLocaleString(locale());
}

export function fmtBytes(n) {
  n = Number(n) || 0;
  if (n < 1024) return fmtCount(n) + " B";
  const units = ["KB", "MB", "GB", "TB"];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const digits = v < 10 ? 1 : 0;
  const text =
    QL_LANG.active === "en" ? v.toFixed(digits) : v.toLocaleString(locale(), { minimumFractionDigits: digits, maximumFractionDigits: digits });
  return text + " " + units[i];
}

function toDate(v) {
  const d = new Date(v);
  return isNaN(d) ? null : d;
}

export function fmtTime(v) {
  const d = toDate(v);
  if (!d) return "";
  const today = new Date();
  const opts = { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" };
  if (d.toDateString() !== today.toDateString()) Object.assign(opts, { month: "short", day: "numeric" });
  return d.toLocaleTimeString(locale(), opts);
}

export function fmtFull(v) {
  const d = toDate(v);
  return d ? d.toLocaleString(locale(), { dateStyle: "full", timeStyle: "medium", hourCycle: "h23" }) : "";
}

export function timeEl(v) {
  return h("time", { datetime: v || "", title: fmtFull(v), text: fmtTime(v) });
}

export function fmtSince(v) {
  const d = toDate(v);
  if (!d) return "";
  let s = Math.max(0, Math.floor((Date.now() - d.getTime()) / 1000));
  if (s < 60) return t("{n} s", { n: fmtCount(s) });
  const m = Math.floor(s / 60);
  if (m < 60) return t("{n} min", { n: fmtCount(m) });
  const hrs = Math.floor(m / 60);
  if (hrs < 48) return t("{h} h {m} min", { h: fmtCount(hrs), m: fmtCount(m % 60) });
  return t("{n} days", { n: fmtCount(Math.floor(hrs / 24)) });
}

export function splitAddress(addr) {
  addr = String(addr || "");
  const i = addr.lastIndexOf(":");
  if (i < 0) return { host: addr, port: "" };
  let host = addr.slice(0, i);
  if (host.startsWith("[") && host.endsWith("]")) host = host.slice(1, -1);
  return { host, port: addr.slice(i + 1) };
}

export function middleEllipsis(text, max) {
  text = String(text);
  if (text.length <= max) return text;
  const half = Math.floor((max - 1) / 2);
  return text.slice(0, half) + "…" + text.slice(text.length - (max - 1 - half));
}
