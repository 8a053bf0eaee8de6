// Overview view: state, start and stop, cluster, servers, recent events.
import { eventRow } from "./events.js";
import { stopSharing } from "./share.js";
import { VIEW_DRAW, VIEW_LIVE, startError, updateLive } from "./shell.js";
import { PROTO_NAMES, S, canOperate } from "./state.js";
import { act, api } from "../lib/api.js";
import { $, h, redrawIf } from "../lib/dom.js";
import { fmtCount, fmtFull, fmtSince } from "../lib/format.js";

VIEW_DRAW.overview = (view) => {
  view.appendChild(h("div", { class: "card", id: "ov-state" }));
  view.appendChild(h("div", { id: "ov-cluster" }));
  view.appendChild(h("div", { id: "ov-error" }));
  view.appendChild(h("div", { id: "ov-accounts" }));
  view.appendChild(h("div", { class: "card flush" }, h("h2", { text: t("Servers") }), h("div", { class: "table-wrap", id: "ov-servers" })));
  view.appendChild(h("div", { class: "card flush" }, h("h2", { text: t("Recent events") }), h("div", { class: "table-wrap", id: "ov-events" })));
};

VIEW_LIVE.overview = () => {
  const st = S.status || {};
  const standby = st.cluster && st.cluster.role === "standby";
  redrawIf($("#ov-state"), [st.running, standby, st.since, canOperate(), QL_LANG.active, Math.floor(Date.now() / 60000)], () => {
    const word = standby ? t("Standby") : st.running ? t("Running") : t("Stopped");
    const cls = standby ? "warn" : st.running ? "ok" : "";
    const row = h("div", { class: "row" }, h("span", { class: "dot " + cls, id: "ov-word", text: word }),
      st.since ? h("span", { class: "muted", title: fmtFull(st.since), text: t("for {time}", { time: fmtSince(st.since) }) }) : null,
      h("span", { class: "spacer" }));
    if (canOperate()) {
      if (st.running || standby) row.appendChild(h("button", { type: "button", class: "danger", id: "ov-stop", text: t("Stop"), onclick: stopSharing }));
      else row.appendChild(h("button", { type: "button", class: "primary", id: "ov-start", text: t("Start"),
        onclick: () => act(async () => { S.status = await api("POST", "/api/start", {}); updateLive(); }) }));
    }
    return row;
  });
  redrawIf($("#ov-cluster"), [st.cluster, QL_LANG.active], () => clusterBanner(st.cluster));
  redrawIf($("#ov-error"), [st.error, QL_LANG.active], () => (st.error ? startError(st.error) : null));
  redrawIf($("#ov-accounts"), [S.config.users.length, QL_LANG.active], () => (S.config.users.length ? null
    : h("div", { class: "notice info" }, h("div", { class: "body" }, t("No accounts yet. Add one on the Accounts page, or start sharing to create one.")))));
  redrawIf($("#ov-servers"), [st.servers, QL_LANG.active], () => {
    const rows = (st.servers || []).map((s) => {
      const state = s.disabled ? [t("Turned off"), ""] : s.running ? [t("Listening"), "ok"]
        : s.error ? [t("Could not start"), "bad"] : [t("Stopped"), ""];
      // Why an entry could not start is told in words in the notice above.
      return h("tr", {}, h("td", { text: PROTO_NAMES[s.protocol] || s.protocol }), h("td", { class: "mono", text: s.address }),
        h("td", {}, h("span", { class: "dot " + state[1], text: state[0] })), h("td", { class: "num", text: fmtCount(s.sessions || 0) }));
    });
    if (!rows.length) return h("div", { class: "empty", text: t("No servers yet. Add one on the Servers page.") });
    return h("table", {}, h("thead", {}, h("tr", {}, h("th", { text: t("Protocol") }), h("th", { text: t("Address") }),
      h("th", { text: t("State") }), h("th", { class: "num", text: t("Connections") }))), h("tbody", {}, rows));
  });
  const recent = [];
  for (let i = S.logs.length - 1; i >= 0 && recent.length < 8; i--) {
    const e = S.logs[i];
    if (e.event !== "connect" && e.event !== "disconnect") recent.push(e);
  }
  redrawIf($("#ov-events"), [recent.map((e) => e.id), QL_LANG.active], () => (recent.length
    ? h("table", {}, h("tbody", {}, recent.map(eventRow)))
    : h("div", { class: "empty", text: t("Nothing has happened yet.") })));
};

function clusterBanner(c) {
  if (!c) return null;
  let text;
  let kind = "info";
  if (c.role === "active") text = t("This node is the active node of the cluster ({node}).", { node: c.node });
  else if (c.role === "standby") {
    text = c.holder ? t("This node is on standby; {holder} serves the files.", { holder: c.holder }) : t("This node is on standby.");
    kind = "warn";
  } else text = t("This node is out of the cluster: its servers are stopped.");
  const body = h("div", { class: "body" }, text);
  if (c.error) {
    kind = "bad";
    body.appendChild(h("pre", { class: "error", text: tServer(c.error) }));
  }
  return h("div", { class: "notice " + kind, id: "cluster-banner" }, body);
}
