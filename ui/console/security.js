// Security view: sign-in protection, blocked addresses, who may connect, limits.
import { VIEW_DRAW, VIEW_LIVE, drawSaveBar, markDirty, updateLive } from "./shell.js";
import { S, canOperate, isAdmin } from "./state.js";
import { act, api } from "../lib/api.js";
import { $, h, redrawIf } from "../lib/dom.js";
import { fmtCount, timeEl } from "../lib/format.js";
import { bound, field } from "../lib/forms.js";
import { tableOf } from "../lib/tables.js";

// The default quota of the Security page, in megabytes.
function securityQuotaMB(sec) {
  const el = h("input", { type: "number", min: 0, step: "any", disabled: !isAdmin(),
    value: sec.quota_bytes ? String(Math.round((sec.quota_bytes / 1048576) * 100) / 100) : "" });
  el.addEventListener("input", () => {
    if (el.value.trim() === "") delete sec.quota_bytes;
    else sec.quota_bytes = Math.round(Number(el.value) * 1048576);
    markDirty();
  });
  return el;
}

VIEW_DRAW.security = (view) => {
  const sec = S.config.security || (S.config.security = {});
  sec.ban_escalation = sec.ban_escalation || { ban_multiplier: 1, ban_max_minutes: 0, ban_memory_hours: 0 };
  const esc = sec.ban_escalation;
  const mult = bound(esc, "ban_multiplier", "int", { min: 1 });
  view.append(
    h("div", { class: "card" }, h("h2", { text: t("Sign-in protection") }),
      h("p", { class: "small muted", text: t("An address that gives too many wrong passwords is blocked for a while; each repeated block can last longer.") }),
      h("div", { class: "grid" },
        field(t("Wrong passwords before a block"), bound(sec, "max_login_failures", "int", { min: 0 }), t("0 turns blocking off")),
        field(t("Block minutes"), bound(sec, "ban_minutes", "int", { min: 0 })),
        field(t("Repeat multiplier"), mult, t("At least 1; 1 keeps every block the same length")),
        field(t("Longest block (minutes)"), bound(esc, "ban_max_minutes", "int", { min: 0 })),
        field(t("Memory (hours)"), bound(esc, "ban_memory_hours", "int", { min: 0 }), t("How long a past block counts")))),
    h("div", { class: "card flush" }, h("h2", { text: t("Blocked addresses") }), h("div", { class: "table-wrap", id: "sec-blocked" })),
    h("div", { class: "card" }, h("h2", { text: t("Who may connect") }),
      h("div", { class: "grid wide" },
        field(t("Allow only"), bound(sec, "allow", "lines", { placeholder: "192.168.1.0/24" }), t("Empty allows every address. One per line or separated by commas.")),
        field(t("Refuse"), bound(sec, "deny", "lines", { placeholder: "203.0.113.7" }), t("One per line or separated by commas.")))),
    h("div", { class: "card" }, h("h2", { text: t("Limits") }),
      h("div", { class: "grid" },
        field(t("Connections at once"), bound(sec, "max_connections", "int", { min: 0 }), t("0: no limit")),
        field(t("Per address"), bound(sec, "max_connections_per_ip", "int", { min: 0 }), t("0: no limit")),
        field(t("Largest upload (MB)"), bound(sec, "max_upload_mb", "int", { min: 0 }), t("0: no limit")),
        field(t("Default storage quota (MB)"), securityQuotaMB(sec), t("Per account; 0: no quota")),
        field(t("Default most files"), bound(sec, "quota_files", "int", { min: 0 }), t("Per account; 0: no quota")))),
    h("div", { class: "card" }, h("h2", { text: t("Bandwidth") }),
      h("p", { class: "small muted", text: t("All connections of one account share its limit. Changes apply to transfers already running.") }),
      h("div", { class: "grid" },
        field(t("Upload per account (KiB/s)"), bound(sec, "upload_limit_kib_s", "int", { min: 0 }), t("0: no limit")),
        field(t("Download per account (KiB/s)"), bound(sec, "download_limit_kib_s", "int", { min: 0 }), t("0: no limit")),
        field(t("Upload, whole server (KiB/s)"), bound(sec, "total_upload_limit_kib_s", "int", { min: 0 }), t("0: no limit")),
        field(t("Download, whole server (KiB/s)"), bound(sec, "total_download_limit_kib_s", "int", { min: 0 }), t("0: no limit")))),
    h("div", { id: "savebar-host" }));
  drawSaveBar();
};

VIEW_LIVE.security = () => {
  redrawIf($("#sec-blocked"), [S.blocked, canOperate(), QL_LANG.active], () =>
    tableOf([t("Address"), [t("Level"), "num"], t("Until"), ""], S.blocked.map((b) =>
      h("tr", {}, h("td", { class: "mono", text: b.address }), h("td", { class: "num", text: fmtCount(b.level) }), h("td", {}, timeEl(b.until)),
        h("td", { class: "num" }, canOperate() ? h("button", { type: "button", class: "small", text: t("Unblock"), onclick: () => act(async () => {
          const r = await api("POST", "/api/unblock", { address: b.address });
          S.blocked = (r && r.blocked) || [];
          updateLive();
        }) }) : null))),
    t("No address is blocked.")));
};
