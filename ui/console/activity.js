// Activity view: the kept events, newest first, with a filter.
import { eventDetails, eventLabel } from "./events.js";
import { VIEW_DRAW, VIEW_LIVE } from "./shell.js";
import { PROTO_NAMES, S, SHOWN, canOperate } from "./state.js";
import { $, h } from "../lib/dom.js";
import { fmtCount, timeEl } from "../lib/format.js";
import { check } from "../lib/forms.js";

const rowCache = new Map();

let rowLang = "";

VIEW_DRAW.activity = (view) => {
  const filter = h("input", { type: "text", id: "act-filter", placeholder: t("Filter"), "aria-label": t("Filter"), value: S.filter });
  filter.addEventListener("input", () => { S.filter = filter.value; drawActivity(true); });
  const problems = h("input", { type: "checkbox", id: "act-problems", checked: S.problems });
  problems.addEventListener("change", () => { S.problems = problems.checked; drawActivity(true); });
  const pause = h("button", { type: "button", id: "act-pause", "aria-pressed": S.paused ? "true" : "false", text: S.paused ? t("Resume") : t("Pause") });
  pause.addEventListener("click", () => {
    S.paused = !S.paused;
    pause.textContent = S.paused ? t("Resume") : t("Pause");
    pause.setAttribute("aria-pressed", S.paused ? "true" : "false");
    if (!S.paused) drawActivity(false);
  });
  view.appendChild(h("div", { class: "toolbar" }, filter, check(t("Problems only"), problems), pause,
    h("span", { class: "spacer" }), h("span", { class: "muted small", id: "act-count" }),
    canOperate() ? h("a", { class: "button", href: "/api/logs.csv", download: "", id: "act-export", text: t("Export CSV") }) : null));
  // Rows are plain blocks, not table rows, so that the browser can skip the
  // layout of rows out of sight while new events arrive.
  const cols = [t("Time"), t("Event"), t("Protocol"), t("Account"), t("Client"), t("Details")];
  view.appendChild(h("div", { class: "card flush act", role: "table", "aria-label": t("Activity") },
    h("div", { class: "act-body", id: "act-wrap" },
      h("div", { class: "act-head", role: "row" }, cols.map((c) => h("div", { role: "columnheader", text: c }))),
      h("div", { id: "act-rows", role: "rowgroup" })),
    h("div", { class: "empty", id: "act-empty", hidden: true })));
  drawActivity(true);
};

VIEW_LIVE.activity = () => {
  if (!S.paused) drawActivity(false);
};

function activityRow(e) {
  const a = e.attrs || {};
  const level = String(e.level || "").toLowerCase();
  const details = eventDetails(e);
  const cell = (cls, text, title) => h("div", { role: "cell", class: cls, title, text });
  return h("div", { role: "row", class: "act-row" + (level === "warn" ? " lv-warn" : level === "error" ? " lv-error" : "") },
    h("div", { role: "cell" }, timeEl(e.time)),
    cell("label", eventLabel(e.event, e.attrs), eventLabel(e.event, e.attrs)),
    cell(null, a.proto ? PROTO_NAMES[a.proto] || String(a.proto) : ""),
    cell(null, a.user !== undefined ? String(a.user) : ""),
    cell("mono", a.remote !== undefined ? String(a.remote) : ""),
    cell("details", details, details));
}

function matches(e, needle) {
  if (S.problems && String(e.level).toLowerCase() === "info") return false;
  if (!needle) return true;
  const a = e.attrs || {};
  const hay = [eventLabel(e.event, e.attrs), a.proto, a.user, a.remote, eventDetails(e)].join("\n").toLowerCase();
  return hay.includes(needle);
}

// Keeps one row per event and only moves, adds and drops rows.
function drawActivity() {
  const tbody = $("#act-rows");
  if (!tbody) return;
  const t0 = performance.now();
  if (rowLang !== QL_LANG.active) {
    rowCache.clear();
    rowLang = QL_LANG.active;
  }
  const needle = S.filter.trim().toLowerCase();
  const shown = [];
  let total = 0;
  for (let i = S.logs.length - 1; i >= 0; i--) {
    const e = S.logs[i];
    if (!matches(e, needle)) continue;
    total++;
    if (shown.length < SHOWN) shown.push(e);
  }
  const keep = new Set();
  let at = tbody.firstChild;
  for (const e of shown) {
    let tr = rowCache.get(e.id);
    if (!tr) {
      tr = activityRow(e);
      rowCache.set(e.id, tr);
    }
    keep.add(tr);
    if (at === tr) at = at.nextSibling;
    else tbody.insertBefore(tr, at);
  }
  while (at) {
    const next = at.nextSibling;
    tbody.removeChild(at);
    at = next;
  }
  if (rowCache.size > SHOWN * 4) {
    for (const [id, tr] of rowCache) if (!keep.has(tr)) rowCache.delete(id);
  }
  const count = $("#act-count");
  count.textContent = total > shown.length
    ? t("Showing the latest {shown} of {total}", { shown: fmtCount(shown.length), total: fmtCount(total) })
    : total === 1 ? t("1 event") : t("{n} events", { n: fmtCount(total) });
  const empty = $("#act-empty");
  empty.hidden = total > 0;
  empty.textContent = S.logs.length ? t("No event matches the filter.") : t("Nothing has happened yet.");
  S.lastDrawMs = performance.now() - t0;
}
