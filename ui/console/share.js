// Share view: share a folder in three steps, and the addresses to hand out.
import { VIEW_DRAW, VIEW_LIVE, drawView, markDirty, noAccounts, setSaved, shareState, showSaveFailure, startError } from "./shell.js";
import { DEFAULT_PORTS, PROTO_NAMES, S, canOperate, isAdmin, nextFreePort } from "./state.js";
import { act, api } from "../lib/api.js";
import { $, clear, drawn, h, redrawIf } from "../lib/dom.js";
import { fmtCount, splitAddress } from "../lib/format.js";
import { clientURL, pasteables } from "./connect.js";
import { bound, clearProblems, copyButton, field, generatePassword, secretBox } from "../lib/forms.js";
import { notify } from "../lib/notices.js";

function serverOn(proto) {
  return S.config.servers.some((s) => s.protocol === proto && !s.disabled);
}

function toggleWay(proto) {
  if (serverOn(proto)) {
    for (const s of S.config.servers) if (s.protocol === proto) s.disabled = true;
  } else if (S.config.servers.some((s) => s.protocol === proto)) {
    for (const s of S.config.servers) if (s.protocol === proto) delete s.disabled;
  } else {
    const s = { protocol: proto, bind: "0.0.0.0", port: nextFreePort(DEFAULT_PORTS[proto]) };
    if (proto === "ftps") s.tls_mode = "explicit";
    S.config.servers.push(s);
  }
  markDirty();
}

function addressesToHandOut() {
  const st = S.status || {};
  const out = [];
  const servers = st.servers || [];
  const kinds = { lan: 0, public: 1, specific: 2, internet: 3, local: 4 };
  const protoOrder = { sftp: 0, ftps: 1, ftp: 2, web: 3 };
  let order = 0;
  servers.forEach((srv, i) => {
    if (!srv.running) return;
    const { host, port } = splitAddress(srv.address);
    const cfg = S.config.servers[i] && S.config.servers[i].protocol === srv.protocol ? S.config.servers[i] : null;
    const implicit = !!(cfg && cfg.tls_mode === "implicit");
    // The web entry speaks plain HTTP only on a loopback address without a
    // certificate of its own.
    const loopbackBind = host === "::1" || host.startsWith("127.");
    const plainWeb = !!(cfg && loopbackBind && cfg.tls_mode !== "tls" && !cfg.cert_file);
    const add = (ip, kind, label) => {
      const a = { host: ip, port, kind, label, proto: srv.protocol, implicit, plainWeb, fingerprint: srv.fingerprint || "", order: order++ };
      a.url = clientURL(a, "");
      out.push(a);
    };
    const loopback = (a) => a === "::1" || a.startsWith("127.");
    if (host !== "0.0.0.0" && host !== "::" && host !== "") {
      add(host, loopback(host) ? "local" : "specific", loopback(host) ? t("This computer only") : t("This address"));
      return;
    }
    for (const hst of S.hosts || []) add(hst.ip, hst.kind === "lan" ? "lan" : "public",
      hst.kind === "lan" ? t("Same network") : t("Public address of this computer"));
    if (S.publicIP) add(S.publicIP, "internet", t("From the Internet"));
    add("127.0.0.1", "local", t("This computer only"));
  });
  out.sort((a, b) => kinds[a.kind] - kinds[b.kind] || protoOrder[a.proto] - protoOrder[b.proto] || a.order - b.order);
  return out;
}

VIEW_DRAW.share = (view) => {
  view.appendChild(h("p", { class: "lead", text: t("Share a folder in three steps.") }));
  view.appendChild(h("div", { id: "share-body", class: "steps" }));
  view.appendChild(h("div", { id: "savebar-host" }));
  drawShare();
  if (S.hosts === null) {
    S.hosts = [];
    act(async () => {
      const r = await api("GET", "/api/connect");
      S.hosts = (r && r.hosts) || [];
      if (S.view === "share") drawShare();
    }, () => {});
  }
};

VIEW_LIVE.share = () => {
  const body = $("#share-body");
  if (!body) return;
  const st = S.status || {};
  // Connection counts change all the time and are not shown here.
  const servers = (st.servers || []).map((x) => [x.protocol, x.address, x.running, x.disabled]);
  redrawIf(body, [st.running, servers, st.error, st.cluster && st.cluster.role, S.config.users.map((u) => u.username), S.dirty], () => {
    drawShareInto(body);
    return null;
  });
};

function drawShare() {
  const body = $("#share-body");
  if (!body) return;
  drawn.delete(body);
  VIEW_LIVE.share();
}

function drawShareInto(body) {
  clear(body);
  const st = S.status || {};
  const sharing = !!st.running;
  const locked = sharing || !isAdmin();
  // Step 1: the folder.
  const root = bound(S.config, "root", "text", { id: "share-root", class: "mono", disabled: locked, spellcheck: "false" });
  body.appendChild(h("div", { class: "card step" }, h("div", { class: "n", text: "1" }),
    h("div", { class: "stack" }, h("h2", { text: t("The folder to share") }),
      field(t("Folder on this computer"), root, t("Every account sees this folder or a subfolder of it.")))));
  // Step 2: the ways to connect.
  const ways = h("div", { class: "ways" });
  const desc = {
    sftp: [t("Recommended"), t("Encrypted, over SSH. Works with FileZilla, WinSCP, Cyberduck and the sftp command.")],
    ftps: ["", t("Encrypted FTP for clients that do not speak SFTP.")],
    ftp: ["", t("Unencrypted: passwords and files cross the network readable by anyone on the way.")],
  };
  for (const proto of ["sftp", "ftps", "ftp"]) {
    const on = serverOn(proto);
    const box = h("input", { type: "checkbox", checked: on, disabled: locked, id: "way-" + proto });
    box.addEventListener("change", () => { toggleWay(proto); drawShare(); });
    const card = h("label", { class: "way" + (on ? " on" : "") + (locked ? " disabled" : "") },
      h("span", { class: "title" }, box, PROTO_NAMES[proto],
        desc[proto][0] ? h("span", { class: "badge accent", text: desc[proto][0] }) : null),
      h("span", { class: proto === "ftp" ? "warn" : "desc", text: desc[proto][1] }));
    const ports = S.config.servers.filter((s) => s.protocol === proto && !s.disabled).map((s) => s.port);
    if (ports.length) card.appendChild(h("span", { class: "desc small", text: t("Port {port}", { port: ports.join(", ") }) }));
    ways.appendChild(card);
  }
  body.appendChild(h("div", { class: "card step" }, h("div", { class: "n", text: "2" }),
    h("div", { class: "stack" }, h("h2", { text: t("Ways to connect") }), ways,
      sharing ? h("p", { class: "small muted", text: t("Stop sharing to change the folder or the ways to connect.") }) : null)));
  // Step 3: start or stop.
  const step3 = h("div", { class: "stack" }, h("h2", { text: t("Start sharing") }));
  const row = h("div", { class: "row" });
  const [cls, label] = shareState();
  row.appendChild(h("span", { class: "dot " + cls, id: "share-state", text: label }));
  row.appendChild(h("span", { class: "spacer" }));
  if (canOperate()) {
    if (sharing) row.appendChild(h("button", { type: "button", id: "stop-sharing", class: "danger", text: t("Stop sharing"), onclick: stopSharing }));
    else row.appendChild(h("button", { type: "button", id: "start-sharing", class: "primary", text: t("Start sharing"), onclick: startSharing,
      disabled: !isAdmin() && S.dirty }));
  }
  step3.appendChild(row);
  if (st.error) step3.appendChild(startError(st.error));
  if (S.sharePassword) {
    step3.appendChild(h("div", { class: "notice warn", id: "share-password" },
      h("div", { class: "body" },
        h("div", { text: t("The account \"{name}\" was created with this password. It will not be shown again: copy it now.", { name: S.sharePassword.user }) }),
        secretBox(S.sharePassword.password, "share-password-value")),
      h("button", { type: "button", class: "close", "aria-label": t("Dismiss"), text: "×",
        onclick: () => { S.sharePassword = null; drawShare(); } })));
  }
  if (sharing && noAccounts()) {
    step3.appendChild(h("div", { class: "notice warn", id: "no-account" }, h("div", { class: "body" },
      h("div", { text: t("Not shared yet: the servers are listening, but there is no account to sign in with.") }),
      isAdmin() ? h("div", { class: "row" }, h("button", { type: "button", class: "primary", id: "add-share-account",
        text: t("Add an account"), onclick: startSharing }),
      h("span", { class: "small muted", text: t("Makes the account \"share\" with a new password, shown once.") })) : null)));
  } else if (sharing) {
    step3.appendChild(handOut());
  }
  body.appendChild(h("div", { class: "card step" }, h("div", { class: "n", text: "3" }), step3));
}

// For each protocol, at its best address: what to paste into the common
// clients, each with Copy.
function readyToPaste(list, user) {
  const box = h("div", { class: "stack", id: "ready-to-paste" }, h("h3", { text: t("Ready to paste") }));
  const seen = new Set();
  for (const a of list) {
    const key = a.proto + (a.implicit ? "-implicit" : "");
    if (seen.has(key)) continue;
    seen.add(key);
    const rows = pasteables(a, user).map(([kind, client, text]) =>
      h("li", { class: "paste", "data-proto": a.proto, "data-kind": kind },
        h("span", { class: "client small muted", text: client }),
        h("code", { class: "mono", text }),
        copyButton(() => text)));
    const group = h("div", { class: "paste-group" },
      h("div", { class: "small", text: PROTO_NAMES[a.proto] + " · " + a.label }), h("ul", { class: "paste-list" }, rows));
    if (a.proto === "ftps") {
      group.appendChild(h("p", { class: "small muted", text: t("The certificate of this server is its own, not one from an authority: FileZilla asks once whether to trust it, and the lftp and curl lines accept it without checking.") }));
      if (a.fingerprint) {
        group.appendChild(h("p", { class: "small" }, t("Its SHA-256 fingerprint, to compare with what the client shows:"), " ",
          h("span", { class: "mono", id: "ftps-fingerprint", text: a.fingerprint })));
      }
    }
    box.appendChild(group);
  }
  return box;
}

function handOut() {
  const list = addressesToHandOut();
  const box = h("div", { class: "stack", id: "handout" });
  if (!list.length) {
    box.appendChild(h("p", { class: "muted", text: t("No server is listening.") }));
    return box;
  }
  const main = list[0];
  const users = S.config.users.map((u) => u.username);
  if (!users.includes(S.shareUser)) S.shareUser = users[0] || "";
  const userPick = users.length > 1
    ? h("select", { id: "share-user", "aria-label": t("User name"), onchange: (ev) => { S.shareUser = ev.target.value; drawShare(); } },
      users.map((u) => h("option", { value: u, selected: u === S.shareUser ? true : null, text: u })))
    : h("span", { class: "mono", text: S.shareUser || t("No account yet") });
  const user = S.shareUser;
  const mainURL = clientURL(main, user);
  const dl = h("dl", { class: "kv" },
    h("dt", { text: t("Address to hand out") }),
    h("dd", {}, h("div", { class: "row" }, h("span", { class: "big-address", id: "main-address", text: mainURL }), copyButton(() => mainURL)),
      h("span", { class: "small muted", text: main.label })),
    h("dt", { text: t("User name") }), h("dd", {}, userPick));
  if (S.sharePassword && S.sharePassword.user === S.shareUser) {
    dl.append(h("dt", { text: t("Password") }), h("dd", {}, h("span", { class: "mono", text: S.sharePassword.password })));
  }
  if (list.length > 1) {
    dl.append(h("dt", { text: t("Other addresses") }), h("dd", {},
      h("ul", { class: "addr-list", id: "other-addresses" }, list.slice(1).map((a) =>
        h("li", {}, h("span", { class: "mono", text: clientURL(a, user) }), h("span", { class: "muted", text: a.label }))))));
  }
  const ports = [...new Set(list.filter((a) => a.kind !== "local").map((a) => a.port))];
  const passive = S.config.servers.filter((s) => (s.protocol === "ftp" || s.protocol === "ftps") && !s.disabled && s.passive_ports).map((s) => s.passive_ports);
  if (ports.length) {
    dl.append(h("dt", { text: t("Ports to forward") }),
      h("dd", { class: "mono", text: ports.concat(passive).join(", ") }));
  }
  box.appendChild(dl);
  box.appendChild(readyToPaste(list, user));
  if (isAdmin()) {
    const lookup = h("button", { type: "button", id: "lookup-ip", text: S.publicIP ? t("Look up the public address again") : t("Look up the public address") });
    lookup.addEventListener("click", () => act(async () => {
      lookup.disabled = true;
      const r = await api("POST", "/api/connect/public-ip", {});
      S.publicIP = r.ip || "";
      drawShare();
    }, (m) => { lookup.disabled = false; notify("bad", m); }));
    box.appendChild(h("div", { class: "row" }, lookup,
      h("span", { class: "small muted", text: t("Asks a service on the Internet which address this network has there.") })));
  }
  return box;
}

async function startSharing() {
  const btn = $("#start-sharing");
  if (btn) btn.disabled = true;
  let made = null;
  if (isAdmin() && S.config.users.length === 0) {
    made = { username: "share", password: generatePassword(), home: ".", permissions: ["read", "write", "list"] };
    S.config.users.push(made);
    S.dirty = true;
  }
  clearProblems();
  await act(async () => {
    if (isAdmin() && S.dirty) {
      let res;
      try {
        res = await api("PUT", "/api/config", S.config);
      } catch (e) {
        if (made) S.config.users = S.config.users.filter((u) => u !== made);
        if (e.status === 400 || e.status === 409) {
          showSaveFailure(e);
          return;
        }
        throw e;
      }
      setSaved(res.config);
      S.status = res.status;
      if (made) {
        S.sharePassword = { user: made.username, password: made.password };
        S.shareUser = made.username;
      }
    }
    if (!S.status.running) S.status = await api("POST", "/api/start", {});
    drawView();
  }, (m) => { notify("bad", m); drawShare(); });
}

export async function stopSharing() {
  const open = ((S.status && S.status.servers) || []).reduce((n, s) => n + (Number(s.sessions) || 0), 0);
  const q = open > 0
    ? t("Stop sharing? The {n} connections open now are cut off, and nobody can connect until you start again.", { n: fmtCount(open) })
    : t("Stop sharing? Nobody can connect until you start again.");
  if (!window.confirm(q)) return;
  await act(async () => {
    S.status = await api("POST", "/api/stop", {});
    drawView();
  });
}
