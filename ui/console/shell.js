// The console's frame: side menu, views, the draft's save bar.
import { PROTO_NAMES, S, VIEWS, clone, isAdmin } from "./state.js";
import { SignedOut, act, api } from "../lib/api.js";
import { clearProblems, problemShown, setProblem } from "../lib/forms.js";
import { fileProblems, looksPrivate } from "./problems.js";
import { $, clear, h } from "../lib/dom.js";
import { clearNotices, drawNotices, keepProblemNotices, notify } from "../lib/notices.js";

// Each view registers how it is drawn, updated by polling, and left.
export const VIEW_DRAW = {};
export const VIEW_LIVE = {};
export const VIEW_LEAVE = {};

// Set by the page: what Sign out does.
export const shellHooks = { signOut: () => {} };

export function leaveViews() {
  for (const leave of Object.values(VIEW_LEAVE)) leave();
}

export async function loadConfig() {
  const cfg = await api("GET", "/api/config");
  setSaved(cfg);
}

export function setSaved(cfg) {
  clearProblems();
  S.config = cfg;
  S.config.users = S.config.users || [];
  S.config.servers = S.config.servers || [];
  S.savedNames = new Set(S.config.users.map((u) => u.username));
  S.savedCopies = new Map(S.config.users.map((u) => [u.username, clone(u)]));
  S.dirty = false;
  S.revealed = new Set();
  S.generated = new Set();
}

// Whether nobody at all can sign in: no account saved, no directory sign-in.
export function noAccounts() {
  const l = S.config && S.config.ldap;
  return S.savedNames.size === 0 && !(l && !l.disabled);
}

export function shareState() {
  const st = S.status || {};
  if (st.cluster && st.cluster.role === "standby") return ["warn", t("Standby")];
  // Servers that listen while nobody can sign in share nothing yet.
  if (st.running && noAccounts()) return ["warn", t("Not shared yet")];
  if (st.running) return ["ok", t("Sharing")];
  return ["", t("Not sharing")];
}

export function drawShell() {
  leaveViews();
  const root = $("#app");
  clear(root);
  const nav = h("nav", { "aria-label": t("Views") });
  for (const [id, label] of VIEWS) {
    nav.appendChild(h("a", {
      href: "#" + id, id: "nav-" + id, "aria-current": S.view === id ? "page" : null, text: t(label),
      onclick: (ev) => { ev.preventDefault(); go(id); },
    }));
  }
  const who = S.me.username ? S.me.username + " · " + t(roleName(S.me.role)) : t("Main administrator");
  const side = h("aside", { class: "side" },
    h("div", { class: "brand" }, h("span", { class: "logo", "aria-hidden": "true", text: "T" }), "Tarnwick"),
    h("div", { class: "version", id: "version" }),
    nav,
    h("div", { class: "foot" },
      h("span", { id: "state-dot", class: "dot" }),
      h("span", { class: "who", title: who, text: who }),
      h("button", { type: "button", id: "sign-out", onclick: () => shellHooks.signOut(), text: t("Sign out") })));
  const main = h("main", { id: "main" });
  root.appendChild(h("div", { class: "shell" }, side, main));
  drawView();
}

function roleName(role) {
  return { administrator: N_("Administrator"), operator: N_("Operator"), viewer: N_("Viewer") }[role] || role;
}

export function go(id) {
  if (S.view === id) return;
  S.view = id;
  clearNotices();
  for (const [v] of VIEWS) {
    const a = $("#nav-" + v);
    if (a) {
      if (v === id) a.setAttribute("aria-current", "page");
      else a.removeAttribute("aria-current");
    }
  }
  if (location.hash !== "#" + id) history.replaceState(null, "", "#" + id);
  drawView();
  const h1 = $("#main h1");
  if (h1) h1.focus();
}

export function drawView() {
  leaveViews();
  const main = $("#main");
  if (!main) return;
  clear(main);
  const title = VIEWS.find((v) => v[0] === S.view)[1];
  const view = h("section", { class: "view", id: "view-" + S.view },
    h("h1", { tabindex: "-1", text: t(title) }));
  if (S.me.role !== "administrator") {
    view.appendChild(h("div", { class: "role-banner", id: "role-banner", text: S.me.role === "operator"
      ? t("You are signed in as an operator: you can start and stop sharing, disconnect people and unblock addresses, but not change settings.")
      : t("You are signed in as a viewer: you can see everything here but not change it.") }));
  }
  view.appendChild(h("div", { class: "notices", id: "notices" }));
  main.appendChild(view);
  VIEW_DRAW[S.view](view);
  drawNotices();
  updateLive();
}

export function updateLive() {
  if (!$("#main")) return;
  const st = S.status || {};
  const ver = $("#version");
  if (ver) ver.textContent = st.version ? t("Version {version}", { version: st.version }) : "";
  const dot = $("#state-dot");
  if (dot) {
    const [cls, text] = shareState();
    dot.className = "dot " + cls;
    dot.textContent = text;
  }
  const live = VIEW_LIVE[S.view];
  if (live) live();
}

export function markDirty() {
  if (!S.dirty) {
    S.dirty = true;
    keepProblemNotices();
  }
  drawSaveBar();
}

function centralSections() {
  const c = S.status && S.status.central;
  return c && c.sections && c.sections.length ? c.sections : null;
}

export function drawSaveBar() {
  const host = $("#savebar-host");
  if (!host) return;
  clear(host);
  if (!isAdmin()) {
    host.appendChild(h("p", { class: "muted", id: "role-no-save", text: t("Your role does not allow changing settings.") }));
    return;
  }
  if (!S.dirty) return;
  const msg = h("div", { class: "msg" }, h("strong", { text: t("Unsaved changes") }));
  const lines = [];
  if (S.status && S.status.running) lines.push(t("Saving keeps every connection open, except those of a server you changed and of accounts that lose a right, their folder or quota."));
  const cs = centralSections();
  if (cs) lines.push(t("These sections come from the central server and saving here does not change them: {sections}", { sections: cs.join(", ") }));
  if (lines.length) msg.appendChild(h("span", { text: lines.join(" ") }));
  host.appendChild(h("div", { class: "savebar", id: "savebar" }, msg,
    h("button", { type: "button", id: "discard", text: t("Discard changes"), onclick: discard }),
    h("button", { type: "button", class: "primary", id: "save", text: t("Save and apply"), onclick: save })));
}

// Problems the page finds before sending: a private key pasted as a public
// one never leaves the browser.
function draftProblems() {
  let found = false;
  for (const u of S.config.users || []) {
    if ((u.public_keys || []).some(looksPrivate) || looksPrivate((u.public_keys || []).join("\n"))) {
      setProblem(u, "public_keys", [t("This is a private key; paste the .pub line.")]);
      found = true;
    }
  }
  return found;
}

// Shows why a save failed: each problem next to its field, the rest (and a
// change made elsewhere meanwhile) in a notice at the top.
export function showSaveFailure(e) {
  if (e instanceof SignedOut) return;
  if (e.status === 409) {
    notify("bad", t("The settings were changed elsewhere (in another tab or by another administrator) after this page read them, so nothing was saved. Reload them to see those changes; your edits here are then dropped."),
      h("div", { class: "row" }, h("button", { type: "button", id: "reload-settings", text: t("Reload"), onclick: discard })));
    return;
  }
  const list = e.status === 400 && e.raw ? fileProblems(e.raw) : [];
  if (!list.length) {
    notify("bad", e.message);
    return;
  }
  showProblems(list);
}

function showProblems(list) {
  drawView();
  const rest = list.filter((p) => !p.obj || !problemShown(p.obj, p.key));
  const here = rest.length < list.length;
  const items = rest.map((p) => h("li", {}, p.view && p.view[0] !== S.view
    ? h("a", { href: "#" + p.view[0], text: t(p.view[1]), onclick: (ev) => { ev.preventDefault(); go(p.view[0]); } }) : null,
  p.view && p.view[0] !== S.view ? ": " : null, p.text));
  notify("bad", here ? t("Nothing was saved: fix what is marked below.") : t("Nothing was saved:"),
    items.length ? h("ul", { class: "problems" }, items) : null);
  const first = document.querySelector("#main [aria-invalid=true]");
  if (first) {
    const more = first.closest("details");
    if (more) more.open = true;
    first.scrollIntoView({ block: "center" });
  }
}

export async function save() {
  const btn = $("#save");
  if (btn) btn.disabled = true;
  clearProblems();
  if (draftProblems()) {
    showProblems([]);
    if (btn) btn.disabled = false;
    return false;
  }
  let res;
  try {
    res = await api("PUT", "/api/config", S.config);
  } catch (e) {
    const again = $("#save");
    if (again) again.disabled = false;
    showSaveFailure(e);
    return false;
  }
  setSaved(res.config);
  S.status = res.status;
  drawView();
  if (res.status && res.status.error) {
    notify("bad", t("The settings were saved, but the servers could not start."), h("pre", { class: "error", text: res.status.error }));
  } else if (res.status && res.status.running) {
    notify("ok", t("The settings were saved and applied; the servers restarted."));
  } else {
    notify("ok", t("The settings were saved. The servers are stopped."));
  }
  return true;
}

async function discard() {
  await act(async () => {
    await loadConfig();
    drawView();
    notify("info", t("The changes were discarded; these are the saved settings."));
  });
}

// Start errors in plain words, with the server's own text below.
export function startError(text) {
  const box = h("div", { class: "notice bad", id: "start-error", role: "alert" });
  const body = h("div", { class: "body" });
  let m;
  if (/address already in use/i.test(text)) {
    const pm = /:(\d+)/.exec(text);
    const prm = /\b(sftp|ftps|ftp)\b/i.exec(text);
    const proto = prm ? PROTO_NAMES[prm[1].toLowerCase()] : t("A server");
    body.append(h("div", { text: t("{protocol} can't use port {port}: another program is using it.", { protocol: proto, port: pm ? pm[1] : "?" }) }),
      h("a", { href: "#servers", text: t("Choose another port on the Servers page"), onclick: (ev) => { ev.preventDefault(); go("servers"); } }));
  } else if ((m = /:(\d+).*permission denied/i.exec(text))) {
    body.append(h("div", { text: t("This computer does not allow the server to use port {port}. Choose a port above 1024.", { port: m[1] }) }));
  } else if (text.startsWith("root: ")) {
    body.append(h("div", { text: t("The shared folder can't be opened.") }));
  } else {
    body.append(h("div", { text: t("The servers could not start.") }));
  }
  body.append(h("pre", { class: "error", text }));
  box.appendChild(body);
  return box;
}
