// Storage used by each account's home, against its quota.
import { S, canOperate } from "./state.js";
import { SignedOut, act, api } from "../lib/api.js";
import { append, clear, h } from "../lib/dom.js";
import { fmtBytes, fmtCount } from "../lib/format.js";

// Each account's quota and its home's usage; the bars on the Accounts page
// are filled in when the answer arrives.
export async function loadUsage() {
  try {
    const r = await api("GET", "/api/usage");
    S.usage = r.accounts || [];
  } catch (e) {
    if (e instanceof SignedOut) return;
    S.usage = null;
  }
  for (const el of document.querySelectorAll("#acc-list .usage")) fillUsage(el, el.dataset.user);
}

// A bar of the bytes used against the quota, and the figures in words.
export function usageFigures(row) {
  const q = row.quota_bytes || 0;
  const pct = q > 0 ? Math.min(100, (row.bytes / q) * 100) : 0;
  const bar = h("div", { class: "usage-bar" + (pct >= 90 ? " full" : ""), role: "progressbar", "aria-valuemin": 0, "aria-valuemax": 100,
    "aria-valuenow": Math.round(pct), "aria-label": t("Storage used") });
  const fill = h("span", {});
  fill.style.width = pct.toFixed(1) + "%";
  bar.appendChild(fill);
  const used = q > 0 ? t("{used} of {quota}", { used: fmtBytes(row.bytes), quota: fmtBytes(q) })
    : t("{used}, no quota", { used: fmtBytes(row.bytes) });
  const files = row.quota_files > 0 ? t("{n} of {max} files", { n: fmtCount(row.files), max: fmtCount(row.quota_files) })
    : t("{n} files", { n: fmtCount(row.files) });
  return [bar, h("span", { class: "small muted", text: used + " · " + files })];
}

export function fillUsage(el, name) {
  clear(el);
  const row = (S.usage || []).find((x) => x.username === name);
  if (!row) return;
  if (row.bytes === null || row.bytes === undefined) {
    el.appendChild(h("span", { class: "small muted", text: row.scanning ? t("Counting…") : t("Not counted yet") }));
  } else {
    append(el, usageFigures(row));
  }
  if (canOperate()) {
    el.appendChild(h("button", { type: "button", class: "small", text: t("Count again"), onclick: () => act(async () => {
      await api("POST", "/api/usage/scan", { username: name });
      setTimeout(loadUsage, 500);
    }) }));
  }
}
