// Dashboard view: its own polling while shown, cards and tables.
import { eventLabel } from "./events.js";
import { VIEW_DRAW, VIEW_LEAVE } from "./shell.js";
import { DASH_MS, PROTO_NAMES, S, canOperate } from "./state.js";
import { usageFigures } from "./usage.js";
import { SignedOut, act, api } from "../lib/api.js";
import { $, append, clear, h, redrawIf } from "../lib/dom.js";
import { fmtBytes, fmtCount, fmtFull, fmtSince, fmtTime, middleEllipsis, timeEl } from "../lib/format.js";
import { notify } from "../lib/notices.js";
import { tableOf } from "../lib/tables.js";

VIEW_LEAVE.dashboard = stopDashboard;

function stopDashboard() {
  clearTimeout(S.dashTimer);
  S.dashTimer = 0;
  S.dashSeq++;
}

async function pollDashboard() {
  const seq = S.dashSeq;
  try {
    const d = await api("GET", "/api/dashboard");
    if (seq !== S.dashSeq || S.view !== "dashboard") return;
    S.dash = d;
    drawDashboard();
  } catch (e) {
    if (e instanceof SignedOut) return;
  }
  if (seq !== S.dashSeq || S.view !== "dashboard") return;
  S.dashTimer = setTimeout(pollDashboard, DASH_MS);
}

VIEW_DRAW.dashboard = (view) => {
  view.appendChild(h("div", { class: "cards", id: "dash-cards" }));
  const table = (id, title) => h("div", { class: "card flush" }, h("h2", { text: title }), h("div", { class: "table-wrap", id }));
  view.appendChild(table("dash-sessions", t("Connected people")));
  view.appendChild(table("dash-files", t("Recent file activity")));
  view.appendChild(table("dash-blocked", t("Blocked addresses")));
  view.appendChild(table("dash-hooks", t("Recent webhook calls")));
  view.appendChild(table("dash-usage", t("Storage used")));
  view.appendChild(table("dash-rates", t("Transfer rates")));
  S.dash = null;
  pollDashboard();
};

function stat(label, figure, sub, id) {
  return h("div", { class: "card stat", id }, h("div", { class: "label", text: label }),
    h("div", { class: "figure", text: figure }), h("div", { class: "sub", text: sub || "\u00a0" }));
}

function drawDashboard() {
  const d = S.dash;
  if (!d || !$("#dash-cards")) return;
  const s = d.stats || {};
  const counts = Object.entries(d.counts || {}).map(([p, n]) => (PROTO_NAMES[p] || p) + " " + fmtCount(n)).join(" · ");
  const cards = $("#dash-cards");
  clear(cards);
  const since = s.since ? t("since {time}", { time: fmtTime(s.since) }) : "";
  append(cards, [
    stat(t("Connected now"), fmtCount((d.sessions || []).length), counts, "card-connected"),
    stat(t("Uploads"), fmtCount(s.uploads || 0), fmtBytes(s.bytes_up || 0)),
    stat(t("Downloads"), fmtCount(s.downloads || 0), fmtBytes(s.bytes_down || 0)),
    stat(t("Data moved"), fmtBytes((s.bytes_up || 0) + (s.bytes_down || 0)), since),
    stat(t("Errors"), fmtCount(s.failures || 0), t("failed transfers")),
  ]);
  const sessions = d.sessions || [];
  redrawIf($("#dash-sessions"), [sessions, canOperate(), QL_LANG.active, Math.floor(Date.now() / 30000)], () =>
    tableOf([t("Account"), t("Protocol"), t("Client"), t("Since"), [t("Transferred"), "num"], ""], sessions.map((x) => {
      const btn = canOperate() ? h("button", { type: "button", class: "danger small", text: t("Disconnect"), onclick: () => disconnect(x) }) : null;
      return h("tr", {}, h("td", { text: x.user ? x.user : t("signing in…"), class: x.user ? null : "muted" }),
        h("td", { text: PROTO_NAMES[x.protocol] || x.protocol }), h("td", { class: "mono", text: x.remote }),
        h("td", { title: fmtFull(x.since), text: fmtSince(x.since) }),
        h("td", { class: "num", text: fmtBytes((x.bytes_up || 0) + (x.bytes_down || 0)) }), h("td", { class: "num" }, btn));
    }), t("Nobody is connected.")));
  const files = d.files || [];
  redrawIf($("#dash-files"), [files, QL_LANG.active], () =>
    tableOf([t("Time"), t("Event"), t("Account"), t("Path"), [t("Size"), "num"]], files.map((f) => {
      const path = f.target ? f.path + " → " + f.target : f.path || "";
      const sized = f.event === "upload" || f.event === "download";
      return h("tr", {}, h("td", { class: "nowrap" }, timeEl(f.time)), h("td", { text: eventLabel(f.event) }), h("td", { text: f.user || "" }),
        h("td", { class: "path mono", title: path, text: middleEllipsis(path, 60) }),
        h("td", { class: "num", text: sized ? fmtBytes(f.bytes || 0) : "" }));
    }), t("No files have moved yet.")));
  const blocked = d.blocked || [];
  redrawIf($("#dash-blocked"), [blocked, QL_LANG.active], () =>
    tableOf([t("Address"), [t("Level"), "num"], t("Until")], blocked.map((b) =>
      h("tr", {}, h("td", { class: "mono", text: b.address }), h("td", { class: "num", text: fmtCount(b.level) }), h("td", {}, timeEl(b.until)))),
    t("No address is blocked.")));
  const hooks = d.webhooks || [];
  redrawIf($("#dash-hooks"), [hooks, QL_LANG.active], () =>
    tableOf([t("Time"), t("Event"), t("Host"), t("Result")], hooks.map((w) => {
      const result = w.ok ? t("Delivered ({status})", { status: w.status })
        : t("Failed: {why}", { why: w.status ? String(w.status) : w.error ? tServer(w.error) : t("no answer") });
      return h("tr", {}, h("td", { class: "nowrap" }, timeEl(w.time)), h("td", { text: eventLabel(w.event) }), h("td", { class: "mono", text: w.host }),
        h("td", { title: w.attempts > 1 ? t("{n} attempts", { n: fmtCount(w.attempts) }) : null },
          h("span", { class: "dot " + (w.ok ? "ok" : "bad"), text: result })));
    }), t("No webhook calls yet.")));
  const usage = (d.usage || []).filter((u) => u.bytes !== null && u.bytes !== undefined);
  redrawIf($("#dash-usage"), [usage, QL_LANG.active], () =>
    tableOf([t("Account"), t("Storage used")], usage.map((u) =>
      h("tr", {}, h("td", { text: u.username }), h("td", { class: "usage" }, usageFigures(u)))), t("Not counted yet")));
  // Accounts that move data now or have a bandwidth limit.
  const rates = (d.rates || []).filter((r) => r.upload_bytes_per_second || r.download_bytes_per_second ||
    r.upload_limit_bytes_per_second || r.download_limit_bytes_per_second);
  const rateText = (now, limit) => limit
    ? t("{rate}/s of {limit}/s", { rate: fmtBytes(now), limit: fmtBytes(limit) })
    : t("{rate}/s", { rate: fmtBytes(now) });
  redrawIf($("#dash-rates"), [rates, QL_LANG.active], () =>
    tableOf([t("Account"), [t("Upload"), "num"], [t("Download"), "num"]], rates.map((r) =>
      h("tr", {}, h("td", { text: r.username }),
        h("td", { class: "num", text: rateText(r.upload_bytes_per_second, r.upload_limit_bytes_per_second) }),
        h("td", { class: "num", text: rateText(r.download_bytes_per_second, r.download_limit_bytes_per_second) }))),
    t("No account moves data right now.")));
}

async function disconnect(x) {
  const q = x.user
    ? t("Disconnect {user} ({address})? A transfer in progress is cut off.", { user: x.user, address: x.remote })
    : t("Disconnect a client that has not signed in ({address})? A transfer in progress is cut off.", { address: x.remote });
  if (!window.confirm(q)) return;
  await act(async () => {
    await api("POST", "/api/sessions/" + encodeURIComponent(x.id) + "/disconnect", {});
    notify("ok", t("Disconnected."));
  });
}
