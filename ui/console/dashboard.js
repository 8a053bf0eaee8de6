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
    if (Date.now() - (S.tputAt || 0) >= 10000) loadThroughput(seq);
  } catch (e) {
    if (e instanceof SignedOut) return;
  }
  if (seq !== S.dashSeq || S.view !== "dashboard") return;
  S.dashTimer = setTimeout(pollDashboard, DASH_MS);
}

VIEW_DRAW.dashboard = (view) => {
  view.appendChild(h("div", { class: "cards", id: "dash-cards" }));
  view.appendChild(h("div", { class: "card", id: "dash-totals" }));
  view.appendChild(h("div", { class: "card", id: "dash-graph" }, h("h2", { text: t("Data moved in the last hour") }),
    h("div", { id: "tput-host", class: "tput" }, h("p", { class: "small muted", text: t("Loading…") }))));
  const table = (id, title) => h("div", { class: "card flush" }, h("h2", { text: title }), h("div", { class: "table-wrap", id }));
  view.appendChild(table("dash-sessions", t("Connected people")));
  view.appendChild(table("dash-files", t("Recent file activity")));
  view.appendChild(table("dash-blocked", t("Blocked addresses")));
  view.appendChild(table("dash-hooks", t("Recent webhook calls")));
  view.appendChild(table("dash-usage", t("Storage used")));
  view.appendChild(table("dash-rates", t("Transfer rates")));
  S.dash = null;
  S.tputAt = 0;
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
    s.rejected === undefined ? null : stat(t("Refused by the scan"), fmtCount(s.rejected || 0), t("uploads"), "card-rejected"),
  ]);
  drawTotals(d.totals);
  const sessions = d.sessions || [];
  redrawIf($("#dash-sessions"), [sessions.map((x) => [x.id, x.user, x.protocol, x.remote, x.since]), canOperate(), QL_LANG.active, Math.floor(Date.now() / 30000)], () =>
    tableOf([t("Account"), t("Protocol"), t("Client"), t("Since"), t("Now"), [t("Transferred"), "num"], ""], sessions.map((x) => {
      const btn = canOperate() ? h("button", { type: "button", class: "danger small", text: t("Disconnect"), onclick: () => disconnect(x) }) : null;
      return h("tr", {}, h("td", { text: x.user ? x.user : t("signing in…"), class: x.user ? null : "muted" }),
        h("td", { text: PROTO_NAMES[x.protocol] || x.protocol }), h("td", { class: "mono", text: x.remote }),
        h("td", { title: fmtFull(x.since), text: fmtSince(x.since) }),
        h("td", { class: "transfer", "data-id": x.id }),
        h("td", { class: "num sess-bytes", "data-id": x.id }), h("td", { class: "num" }, btn));
    }), t("Nobody is connected.")));
  // Figures that change every poll are written in place, so that rows keep
  // their place under the pointer.
  for (const x of sessions) {
    const cell = document.querySelector('#dash-sessions td.transfer[data-id="' + CSS.escape(String(x.id)) + '"]');
    if (cell) fillTransfer(cell, x.transfer);
    const bytes = document.querySelector('#dash-sessions td.sess-bytes[data-id="' + CSS.escape(String(x.id)) + '"]');
    const text = fmtBytes((x.bytes_up || 0) + (x.bytes_down || 0));
    if (bytes && bytes.textContent !== text) bytes.textContent = text;
  }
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

// The counts since the program started, which a restart of the servers
// leaves alone.
function drawTotals(tot) {
  const box = $("#dash-totals");
  if (!box) return;
  box.hidden = !tot;
  if (!tot) return;
  const rows = [
    [t("Uploads"), fmtCount(tot.uploads || 0) + " · " + fmtBytes(tot.bytes_up || 0)],
    [t("Downloads"), fmtCount(tot.downloads || 0) + " · " + fmtBytes(tot.bytes_down || 0)],
    [t("Errors"), fmtCount(tot.failures || 0)],
    [t("Connections"), fmtCount(tot.connections || 0)],
    [t("Sign-ins"), fmtCount(tot.logins || 0)],
    [t("Failed sign-ins"), fmtCount(tot.login_failures || 0)],
    [t("Blocks"), fmtCount(tot.bans || 0)],
  ];
  redrawIf(box, [tot, QL_LANG.active], () => [
    h("h2", { text: tot.since ? t("Since the program started at {time}", { time: fmtTime(tot.since) }) : t("Since the program started") }),
    h("dl", { class: "totals" }, rows.map(([k, v]) => h("div", {}, h("dt", { text: k }), h("dd", { text: v })))),
  ]);
}

function fillTransfer(cell, tr) {
  if (!tr || !tr.path) {
    if (cell.textContent !== "—") { clear(cell); cell.textContent = "—"; cell.title = ""; }
    return;
  }
  const up = tr.direction === "upload";
  let line = cell.querySelector(".tr-line");
  if (!line) {
    clear(cell);
    line = h("div", { class: "tr-line" }, h("span", { class: "tr-dir" }), " ", h("span", { class: "tr-path mono" }));
    cell.append(line, h("div", { class: "tr-meta small muted" }), h("div", { class: "bar", hidden: true }, h("span", {})));
  }
  const set = (sel, text) => { const el = cell.querySelector(sel); if (el.textContent !== text) el.textContent = text; };
  set(".tr-dir", up ? t("Uploading") : t("Downloading"));
  set(".tr-path", middleEllipsis(tr.path, 40));
  cell.title = tr.path;
  const known = typeof tr.size === "number" && tr.size > 0;
  const done = fmtBytes(tr.bytes || 0) + (known ? " / " + fmtBytes(tr.size) : "");
  set(".tr-meta", t("{done} at {rate}/s", { done, rate: fmtBytes(tr.bytes_per_second || 0) }));
  const bar = cell.querySelector(".bar");
  bar.hidden = !known;
  if (known) {
    const pct = Math.max(0, Math.min(100, (100 * (tr.bytes || 0)) / tr.size));
    bar.firstChild.style.width = pct.toFixed(1) + "%";
    bar.setAttribute("role", "progressbar");
    bar.setAttribute("aria-valuenow", String(Math.round(pct)));
    bar.setAttribute("aria-valuemin", "0");
    bar.setAttribute("aria-valuemax", "100");
  }
}

async function loadThroughput(seq) {
  S.tputAt = Date.now();
  let d;
  try {
    d = await api("GET", "/api/throughput");
  } catch (e) {
    return;
  }
  if (seq !== S.dashSeq || S.view !== "dashboard") return;
  const host = $("#tput-host");
  if (host) { clear(host); host.appendChild(throughputGraph(d)); }
}

const SVG = "http://www.w3.org/2000/svg";
function svg(tag, attrs) {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, String(v));
  return el;
}

// Bytes per second up and down over the last hour, as two lines scaled to
// the busiest step.
function throughputGraph(d) {
  const pts = (d && d.points) || [];
  const step = (d && d.interval_seconds) || 10;
  const W = 720, H = 160;
  const peak = Math.max(1, ...pts.map((p) => Math.max(p.bytes_up || 0, p.bytes_down || 0)));
  const wrap = h("div", { class: "stack" });
  const graph = svg("svg", { viewBox: "0 0 " + W + " " + H, preserveAspectRatio: "none", class: "tput-svg", role: "img",
    "aria-label": t("Data moved in the last hour") });
  for (const y of [0, H / 2, H]) graph.appendChild(svg("line", { x1: 0, x2: W, y1: y, y2: y, class: "grid-line", "vector-effect": "non-scaling-stroke" }));
  const line = (key, cls) => {
    const n = pts.length;
    const coords = pts.map((p, i) => {
      const x = n > 1 ? (i * W) / (n - 1) : W;
      const y = H - ((p[key] || 0) / peak) * (H - 4) - 2;
      return x.toFixed(1) + "," + y.toFixed(1);
    });
    return svg("polyline", { points: coords.join(" "), class: cls, fill: "none", "vector-effect": "non-scaling-stroke" });
  };
  if (pts.length) {
    graph.appendChild(line("bytes_down", "down"));
    graph.appendChild(line("bytes_up", "up"));
  }
  const rate = (b) => fmtBytes(b / step) + "/s";
  const last = pts.length ? pts[pts.length - 1] : {};
  wrap.append(graph,
    h("div", { class: "row small muted tput-legend" },
      h("span", { class: "key up", text: t("Up {rate}", { rate: rate(last.bytes_up || 0) }) }),
      h("span", { class: "key down", text: t("Down {rate}", { rate: rate(last.bytes_down || 0) }) }),
      h("span", { class: "spacer" }),
      h("span", { text: t("Peak {rate}", { rate: rate(peak === 1 ? 0 : peak) }) })));
  return wrap;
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
