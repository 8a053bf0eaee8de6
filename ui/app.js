// Tarnwick console: one page over the JSON API under /api/.
// Every value that comes from the API goes onto the page as text (textContent
// or a text node), never as markup: names are chosen by file-server clients.
"use strict";

(function () {
  const POLL_MS = 1500;
  const DASH_MS = 2000;
  const KEEP = 5000;
  const SHOWN = 500;
  const PW_ALPHABET = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  const DEFAULT_PORTS = { sftp: 2222, ftps: 2990, ftp: 2121, web: 8443 };
  const PROTO_NAMES = { sftp: "SFTP", ftps: "FTPS", ftp: "FTP", web: "Web" };
  const VIEWS = [
    ["share", N_("Share")],
    ["overview", N_("Overview")],
    ["dashboard", N_("Dashboard")],
    ["servers", N_("Servers")],
    ["accounts", N_("Accounts")],
    ["security", N_("Security")],
    ["activity", N_("Activity")],
    ["settings", N_("Settings")],
  ];
  const PRESETS = [
    [N_("Download only"), ["read", "list"]],
    [N_("Download and upload"), ["read", "list", "write"]],
    [N_("Everything, including delete"), ["read", "write", "delete", "list"]],
  ];
  const PERMS = [
    ["read", N_("Download")],
    ["write", N_("Upload")],
    ["delete", N_("Delete")],
    ["list", N_("List")],
  ];
  const EVENT_LABELS = {
    listening: N_("Server listening"),
    stopped: N_("Server stopped"),
    stopping: N_("Stopping servers"),
    start_failed: N_("Start failed"),
    server_failed: N_("Server failed"),
    config_saved: N_("Settings saved"),
    api_token_created: N_("API token created"),
    api_token_revoked: N_("API token revoked"),
    api_token_used: N_("API token used"),
    api_token_failed: N_("Wrong API token"),
    log_not_saved: N_("Event not saved to disk"),
    hook_failed: N_("Webhook failed"),
    mail_failed: N_("E-mail failed"),
    central_applied: N_("Central settings applied"),
    central_failed: N_("Central settings failed"),
    central_recovered: N_("Central settings reachable again"),
    ldap_error: N_("Directory error"),
    cluster_promoted: N_("This node became active"),
    cluster_demoted: N_("This node went to standby"),
    cluster_error: N_("Cluster error"),
    config_reloaded: N_("Settings reloaded"),
    hook_dropped: N_("Webhook calls dropped"),
    command_done: N_("Event command ran"),
    command_failed: N_("Event command failed"),
    command_dropped: N_("Event commands dropped"),
    connect: N_("Connected"),
    disconnect: N_("Disconnected"),
    disconnect_forced: N_("Disconnected by the administrator"),
    login: N_("Signed in"),
    login_failed: N_("Sign-in failed"),
    idle_timeout: N_("Session closed (idle)"),
    keepalive_timeout: N_("Session closed (peer not answering)"),
    upload: N_("Upload"),
    download: N_("Download"),
    upload_failed: N_("Upload failed"),
    download_failed: N_("Download failed"),
    mkdir: N_("Folder created"),
    delete: N_("Deleted"),
    rename: N_("Renamed"),
    denied: N_("Denied"),
    quota_exceeded: N_("Quota exceeded"),
    refused: N_("Connection refused"),
    blocked: N_("Address blocked"),
    unblocked: N_("Address unblocked"),
    home_unavailable: N_("Home folder unavailable"),
    admin_login: N_("Administrator signed in"),
    admin_login_failed: N_("Administrator sign-in failed"),
    admin_listening: N_("Administration page listening"),
  };

  // ---- state ---------------------------------------------------------------
  const S = {
    view: "share",
    app: null,
    status: null,
    me: null,
    config: null,
    tag: "",
    savedNames: new Set(),
    savedCopies: new Map(),
    dirty: false,
    draftOwner: null,
    blocked: [],
    logs: [],
    lastId: 0,
    filter: "",
    problems: false,
    paused: false,
    timer: 0,
    ticking: false,
    polling: false,
    notices: [],
    sharePassword: null,
    hosts: null,
    publicIP: "",
    shareUser: "",
    revealed: new Set(),
    generated: new Set(),
    ldapTest: { username: "", password: "", result: null, error: "" },
    tokens: null,
    newToken: null,
    mfa: null,
    mfaSetup: null,
    recovery: null,
    admins: null,
    audit: null,
    central: null,
    dashTimer: 0,
    dashSeq: 0,
    dash: null,
  };

  // ---- small helpers -------------------------------------------------------
  function h(tag, attrs, ...kids) {
    const el = document.createElement(tag);
    if (attrs) {
      for (const [k, v] of Object.entries(attrs)) {
        if (v === undefined || v === null || v === false) continue;
        if (k === "class") el.className = v;
        else if (k === "text") el.textContent = v;
        else if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
        else if (k === "value") el.value = v;
        else if (k === "checked") el.checked = !!v;
        else if (k === "disabled") el.disabled = !!v;
        else el.setAttribute(k, v === true ? "" : String(v));
      }
    }
    append(el, kids);
    return el;
  }
  function append(el, kids) {
    for (const k of kids) {
      if (k === undefined || k === null || k === false) continue;
      if (Array.isArray(k)) append(el, k);
      else el.appendChild(typeof k === "string" || typeof k === "number" ? document.createTextNode(String(k)) : k);
    }
  }
  function clear(el) {
    while (el.firstChild) el.removeChild(el.firstChild);
  }
  const $ = (sel, root) => (root || document).querySelector(sel);
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const isAdmin = () => S.me && S.me.role === "administrator";
  const canOperate = () => S.me && (S.me.role === "administrator" || S.me.role === "operator");

  // Rebuilds `el` from `build` only when `key` changed since the last time, so
  // a button is not replaced under the pointer between two updates.
  const drawn = new WeakMap();
  function redrawIf(el, key, build) {
    const k = JSON.stringify(key);
    if (drawn.get(el) === k) return;
    drawn.set(el, k);
    clear(el);
    append(el, [build()]);
  }

  // ---- formatting ----------------------------------------------------------
  function locale() {
    return QL_LANG.locale;
  }
  function fmtCount(n) {
    if (typeof n !== "number") return String(n ?? "");
    if (QL_LANG.active === "en") return String(n);
    return n.toLocaleString(locale());
  }
  function fmtBytes(n) {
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
  function fmtTime(v) {
    const d = toDate(v);
    if (!d) return "";
    const today = new Date();
    const opts = { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" };
    if (d.toDateString() !== today.toDateString()) Object.assign(opts, { month: "short", day: "numeric" });
    return d.toLocaleTimeString(locale(), opts);
  }
  function fmtFull(v) {
    const d = toDate(v);
    return d ? d.toLocaleString(locale(), { dateStyle: "full", timeStyle: "medium", hourCycle: "h23" }) : "";
  }
  function timeEl(v) {
    return h("time", { datetime: v || "", title: fmtFull(v), text: fmtTime(v) });
  }
  function fmtSince(v) {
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
  function eventLabel(name) {
    const label = EVENT_LABELS[name];
    return label ? t(label) : String(name || "").replace(/_/g, " ");
  }
  function eventDetails(e) {
    const a = e.attrs || {};
    const parts = [];
    if (a.path !== undefined) {
      let p = String(a.path);
      if (a.op) p = a.op + " " + p;
      if (a.target !== undefined && a.target !== "") p += " → " + a.target;
      parts.push(p);
    }
    if (a.bytes !== undefined) parts.push(fmtBytes(a.bytes));
    if (a.address !== undefined) parts.push(String(a.address));
    if (a.token !== undefined) parts.push(String(a.token));
    if (a.url !== undefined) parts.push(String(a.url));
    if (a.reason !== undefined) parts.push(tServer(String(a.reason)));
    if (a.minutes !== undefined) parts.push(t("for {n} min", { n: fmtCount(Number(a.minutes)) }));
    if (a.error !== undefined) parts.push(tServer(String(a.error)));
    return parts.join(" · ");
  }
  function splitAddress(addr) {
    addr = String(addr || "");
    const i = addr.lastIndexOf(":");
    if (i < 0) return { host: addr, port: "" };
    let host = addr.slice(0, i);
    if (host.startsWith("[") && host.endsWith("]")) host = host.slice(1, -1);
    return { host, port: addr.slice(i + 1) };
  }
  function middleEllipsis(text, max) {
    text = String(text);
    if (text.length <= max) return text;
    const half = Math.floor((max - 1) / 2);
    return text.slice(0, half) + "…" + text.slice(text.length - (max - 1 - half));
  }

  function generatePassword() {
    const out = [];
    const limit = 256 - (256 % PW_ALPHABET.length);
    while (out.length < 16) {
      const buf = new Uint8Array(32);
      crypto.getRandomValues(buf);
      for (const b of buf) {
        if (b < limit && out.length < 16) out.push(PW_ALPHABET[b % PW_ALPHABET.length]);
      }
    }
    return out.join("");
  }

  // ---- requests ------------------------------------------------------------
  class APIError extends Error {
    constructor(message, status, mfa) {
      super(message);
      this.status = status;
      this.mfaRequired = !!mfa;
    }
  }
  class SignedOut extends Error {}

  async function api(method, path, body) {
    const opts = { method, credentials: "same-origin", headers: { Accept: "application/json" } };
    if (method !== "GET") {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body === undefined ? {} : body);
    }
    if (method === "PUT" && path === "/api/config" && S.tag) opts.headers["If-Match"] = S.tag;
    let res;
    try {
      res = await fetch(path, opts);
    } catch (e) {
      throw new APIError(t("The server can't be reached."), 0);
    }
    if (path === "/api/config" && res.headers.get("ETag")) S.tag = res.headers.get("ETag");
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
    if (res.status === 401 && path !== "/api/login" && path !== "/api/mfa/disable") {
      const wasPolling = S.polling;
      showSignIn(wasPolling ? t("Your session ended. Sign in again.") : "");
      throw new SignedOut("signed out");
    }
    if (!res.ok) {
      const msg = data && typeof data.error === "string" ? tServer(data.error) : res.statusText || t("Request failed");
      throw new APIError(msg, res.status, data && data.mfa_required);
    }
    return data;
  }

  // Runs an action; errors other than a sign-out go to `onError` or a notice.
  async function act(fn, onError) {
    try {
      return await fn();
    } catch (e) {
      if (e instanceof SignedOut) return undefined;
      if (onError) onError(e.message);
      else notify("bad", e.message);
      return undefined;
    }
  }

  // ---- notices -------------------------------------------------------------
  // A notice: kind ok|warn|bad|info, text, optional extra element.
  function notify(kind, text, extra) {
    S.notices = S.notices.filter((n) => n.text !== text);
    S.notices.push({ kind, text, extra });
    drawNotices();
  }
  function clearNotices() {
    S.notices = [];
    drawNotices();
  }
  function drawNotices() {
    const box = $("#notices");
    if (!box) return;
    clear(box);
    for (const n of S.notices) {
      box.appendChild(
        h("div", { class: "notice " + n.kind, role: n.kind === "bad" ? "alert" : "status" },
          h("div", { class: "body" }, n.text, n.extra || null),
          h("button", {
            class: "close", type: "button", "aria-label": t("Dismiss"), title: t("Dismiss"), text: "×",
            onclick: () => { S.notices = S.notices.filter((x) => x !== n); drawNotices(); },
          })),
      );
    }
  }

  // ---- sign-in -------------------------------------------------------------
  function stopPolling() {
    S.polling = false;
    clearInterval(S.timer);
    S.timer = 0;
    stopDashboard();
  }

  function showSignIn(message) {
    stopPolling();
    const root = $("#app");
    clear(root);
    const named = S.app && S.app.accounts;
    const user = h("input", { type: "text", id: "si-user", name: "username", autocomplete: "username" });
    const pass = h("input", { type: "password", id: "si-pass", name: "password", autocomplete: "current-password", required: true });
    const code = h("input", { type: "text", id: "si-code", name: "code", autocomplete: "one-time-code", inputmode: "numeric" });
    const codeField = h("label", { class: "field", hidden: true },
      h("span", { text: t("Code from your authenticator app, or a recovery code") }), code);
    const err = h("div", { class: "field-error", role: "alert", id: "si-error" });
    if (message) err.textContent = message;
    const submit = h("button", { class: "primary", type: "submit", text: t("Sign in") });
    let asked = false;
    const form = h("form", { novalidate: true },
      h("div", { class: "brand" }, h("span", { class: "logo", "aria-hidden": "true", text: "T" }), "Tarnwick"),
      h("p", { text: t("Sign in with the administrator password.") }),
      named ? h("label", { class: "field" }, h("span", { text: t("User name") }), user,
        h("span", { class: "small muted", text: t("Leave empty for the main administrator.") })) : null,
      h("label", { class: "field" }, h("span", { text: t("Password") }), pass),
      codeField, err, submit);
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      submit.disabled = true;
      err.textContent = "";
      try {
        await api("POST", "/api/login", { username: user.value, password: pass.value, code: code.value });
        await enter();
      } catch (e) {
        if (e instanceof SignedOut) return;
        if (e.mfaRequired) {
          codeField.hidden = false;
          if (!asked && !code.value) {
            asked = true;
            code.focus();
          } else {
            err.textContent = e.message;
            code.select();
          }
        } else {
          err.textContent = e.message;
        }
      } finally {
        submit.disabled = false;
      }
    });
    root.appendChild(h("div", { class: "signin" }, form));
    (named ? user : pass).focus();
  }

  async function start() {
    try {
      S.app = await api("GET", "/api/app");
      S.status = await api("GET", "/api/status");
      await enter(true);
    } catch (e) {
      if (e instanceof SignedOut) return;
      showSignIn(e.message);
    }
  }

  function forget() {
    S.config = null;
    S.tag = "";
    S.dirty = false;
    S.draftOwner = null;
    S.logs = [];
    S.lastId = 0;
    S.tokens = null;
    S.newToken = null;
    S.ldapTest = { username: "", password: "", result: null, error: "" };
    S.admins = null;
    S.audit = null;
    S.central = null;
    S.mfa = null;
    S.mfaSetup = null;
    S.recovery = null;
    S.sharePassword = null;
    S.hosts = null;
    S.publicIP = "";
    S.revealed = new Set();
    S.generated = new Set();
  }

  async function enter() {
    S.me = await api("GET", "/api/me");
    S.logs = [];
    S.lastId = 0;
    const owner = S.me.username + "\n" + S.me.role;
    if (!(S.dirty && S.config && S.draftOwner === owner)) {
      S.dirty = false;
      await loadConfig();
    }
    S.draftOwner = owner;
    S.notices = [];
    drawShell();
    await tick();
    S.polling = true;
    clearInterval(S.timer);
    S.timer = setInterval(tick, POLL_MS);
  }

  async function loadConfig() {
    const cfg = await api("GET", "/api/config");
    setSaved(cfg);
  }
  function setSaved(cfg) {
    S.config = cfg;
    S.config.users = S.config.users || [];
    S.config.servers = S.config.servers || [];
    S.savedNames = new Set(S.config.users.map((u) => u.username));
    S.savedCopies = new Map(S.config.users.map((u) => [u.username, clone(u)]));
    S.dirty = false;
    S.revealed = new Set();
    S.generated = new Set();
  }

  async function signOut() {
    if (S.dirty && !window.confirm(t("Discard the changes you have not saved?"))) return;
    stopPolling();
    try {
      await api("POST", "/api/logout", {});
    } catch (e) {
      /* signed out either way */
    }
    forget();
    S.me = null;
    showSignIn("");
  }

  // ---- polling -------------------------------------------------------------
  async function tick() {
    if (S.ticking || document.hidden || !S.me) return;
    S.ticking = true;
    try {
      // Each answer counts on its own: one failing part does not hold up the others.
      const [status, logs, blocked] = (await Promise.allSettled([
        api("GET", "/api/status"),
        api("GET", "/api/logs?after=" + S.lastId),
        api("GET", "/api/blocked"),
      ])).map((r) => (r.status === "fulfilled" ? r.value : null));
      if (!S.me) return;
      if (status) S.status = status;
      if (blocked) S.blocked = blocked.blocked || [];
      const entries = (logs && logs.entries) || [];
      if (entries.length) {
        for (const e of entries) S.logs.push(e);
        S.lastId = entries[entries.length - 1].id;
        if (S.logs.length > KEEP) S.logs.splice(0, S.logs.length - KEEP);
      }
      updateLive();
    } catch (e) {
      /* the next tick retries */
    } finally {
      S.ticking = false;
    }
  }
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden && S.polling) tick();
  });
  window.addEventListener("beforeunload", (ev) => {
    if (S.dirty) {
      ev.preventDefault();
      ev.returnValue = "";
    }
  });

  // ---- shell ---------------------------------------------------------------
  function shareState() {
    const st = S.status || {};
    if (st.cluster && st.cluster.role === "standby") return ["warn", t("Standby")];
    if (st.running) return ["ok", t("Sharing")];
    return ["", t("Not sharing")];
  }

  function drawShell() {
    stopDashboard();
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
        h("button", { type: "button", id: "sign-out", onclick: signOut, text: t("Sign out") })));
    const main = h("main", { id: "main" });
    root.appendChild(h("div", { class: "shell" }, side, main));
    drawView();
  }

  function roleName(role) {
    return { administrator: N_("Administrator"), operator: N_("Operator"), viewer: N_("Viewer") }[role] || role;
  }

  function go(id) {
    if (S.view === id) return;
    S.view = id;
    S.notices = [];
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

  const VIEW_DRAW = {};
  const VIEW_LIVE = {};

  function drawView() {
    stopDashboard();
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

  function updateLive() {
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

  // ---- draft editing -------------------------------------------------------
  function markDirty() {
    if (!S.dirty) {
      S.dirty = true;
      S.notices = S.notices.filter((n) => n.kind === "bad");
      drawNotices();
    }
    drawSaveBar();
  }

  // An input bound to obj[key]; kind: text | int | lines | bool
  function bound(obj, key, kind, attrs) {
    const ro = !isAdmin();
    let el;
    if (kind === "bool") {
      el = h("input", Object.assign({ type: "checkbox", checked: !!obj[key], disabled: ro }, attrs));
      el.addEventListener("change", () => {
        if (el.checked) obj[key] = true;
        else delete obj[key];
        markDirty();
      });
      return el;
    }
    if (kind === "lines") {
      el = h("textarea", Object.assign({ rows: 3, disabled: ro, value: (obj[key] || []).join("\n") }, attrs));
    } else {
      const v = obj[key];
      el = h("input", Object.assign({ type: kind === "int" ? "number" : "text", disabled: ro,
        value: v === undefined || v === null ? "" : String(v) }, attrs));
    }
    el.addEventListener("input", () => {
      if (kind === "int") {
        if (el.value.trim() === "") delete obj[key];
        else obj[key] = Number(el.value);
      } else if (kind === "lines") {
        const list = el.value.split(/[\n,]/).map((s) => s.trim()).filter(Boolean);
        if (list.length) obj[key] = list;
        else delete obj[key];
      } else if (el.value === "" && attrs && attrs.omitEmpty) {
        delete obj[key];
      } else {
        obj[key] = el.value;
      }
      markDirty();
    });
    return el;
  }
  function field(label, input, hint) {
    return h("label", { class: "field" }, h("span", { text: label }), input,
      hint ? h("span", { class: "small muted", text: hint }) : null);
  }
  function check(label, input) {
    return h("label", { class: "check" }, input, h("span", { text: label }));
  }

  // ---- save bar ------------------------------------------------------------
  function centralSections() {
    const c = S.status && S.status.central;
    return c && c.sections && c.sections.length ? c.sections : null;
  }

  function drawSaveBar() {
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
    if (S.status && S.status.running) lines.push(t("Saving restarts the servers: people connected now are cut off for a moment."));
    const cs = centralSections();
    if (cs) lines.push(t("These sections come from the central server and saving here does not change them: {sections}", { sections: cs.join(", ") }));
    if (lines.length) msg.appendChild(h("span", { text: lines.join(" ") }));
    host.appendChild(h("div", { class: "savebar", id: "savebar" }, msg,
      h("button", { type: "button", id: "discard", text: t("Discard changes"), onclick: discard }),
      h("button", { type: "button", class: "primary", id: "save", text: t("Save and apply"), onclick: save })));
  }

  async function save() {
    const btn = $("#save");
    if (btn) btn.disabled = true;
    const ok = await act(async () => {
      const res = await api("PUT", "/api/config", S.config);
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
    }, (message) => notify("bad", message));
    if (!ok && btn) btn.disabled = false;
    return ok;
  }

  async function discard() {
    await act(async () => {
      await loadConfig();
      drawView();
      notify("info", t("The changes were discarded; these are the saved settings."));
    });
  }

  // ---- Share ---------------------------------------------------------------
  function nextFreePort(port) {
    const used = new Set(S.config.servers.map((s) => Number(s.port)));
    while (used.has(port)) port++;
    return port;
  }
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
      const implicit = cfg && cfg.tls_mode === "implicit";
      const loopbackBind = host === "::1" || host.startsWith("127.");
      const webScheme = cfg && loopbackBind && cfg.tls_mode !== "tls" && !cfg.cert_file ? "http" : "https";
      const scheme = srv.protocol === "web" ? webScheme : srv.protocol === "sftp" ? "sftp" : srv.protocol === "ftps" ? (implicit ? "ftps" : "ftpes") : "ftp";
      const add = (h4, kind, label) => {
        const hostText = h4.includes(":") ? "[" + h4 + "]" : h4;
        out.push({ url: scheme + "://" + hostText + ":" + port, kind, label, proto: srv.protocol, order: order++, port });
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

  function copyButton(getText) {
    const b = h("button", { type: "button", class: "small", text: t("Copy") });
    b.addEventListener("click", async () => {
      try {
        await navigator.clipboard.writeText(getText());
        b.textContent = t("Copied");
      } catch (e) {
        b.textContent = t("Select and copy by hand");
      }
      setTimeout(() => { b.textContent = t("Copy"); }, 1500);
    });
    return b;
  }
  function secretBox(text, id) {
    return h("div", { class: "secret", id }, h("span", { text }), copyButton(() => text));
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
    if (sharing) step3.appendChild(handOut());
    body.appendChild(h("div", { class: "card step" }, h("div", { class: "n", text: "3" }), step3));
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
    const dl = h("dl", { class: "kv" },
      h("dt", { text: t("Address to hand out") }),
      h("dd", {}, h("div", { class: "row" }, h("span", { class: "big-address", id: "main-address", text: main.url }), copyButton(() => main.url)),
        h("span", { class: "small muted", text: main.label })),
      h("dt", { text: t("User name") }), h("dd", {}, userPick));
    if (S.sharePassword && S.sharePassword.user === S.shareUser) {
      dl.append(h("dt", { text: t("Password") }), h("dd", {}, h("span", { class: "mono", text: S.sharePassword.password })));
    }
    if (list.length > 1) {
      dl.append(h("dt", { text: t("Other addresses") }), h("dd", {},
        h("ul", { class: "addr-list", id: "other-addresses" }, list.slice(1).map((a) =>
          h("li", {}, h("span", { class: "mono", text: a.url }), h("span", { class: "muted", text: a.label }))))));
    }
    const ports = [...new Set(list.filter((a) => a.kind !== "local").map((a) => a.port))];
    const passive = S.config.servers.filter((s) => (s.protocol === "ftp" || s.protocol === "ftps") && !s.disabled && s.passive_ports).map((s) => s.passive_ports);
    if (ports.length) {
      dl.append(h("dt", { text: t("Ports to forward") }),
        h("dd", { class: "mono", text: ports.concat(passive).join(", ") }));
    }
    box.appendChild(dl);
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
    await act(async () => {
      if (isAdmin() && S.dirty) {
        let res;
        try {
          res = await api("PUT", "/api/config", S.config);
        } catch (e) {
          if (made) S.config.users = S.config.users.filter((u) => u !== made);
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

  async function stopSharing() {
    await act(async () => {
      S.status = await api("POST", "/api/stop", {});
      drawView();
    });
  }

  // Start errors in plain words, with the server's own text below.
  function startError(text) {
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

  // ---- Overview ------------------------------------------------------------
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
        const state = s.disabled ? [t("Turned off"), ""] : s.running ? [t("Listening"), "ok"] : [t("Stopped"), ""];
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

  function eventRow(e) {
    const a = e.attrs || {};
    const level = String(e.level || "").toLowerCase();
    const details = eventDetails(e);
    return h("tr", { class: level === "warn" ? "lv-warn" : level === "error" ? "lv-error" : null },
      h("td", { class: "nowrap" }, timeEl(e.time)),
      h("td", { class: "nowrap", text: eventLabel(e.event) }),
      h("td", { text: a.proto ? PROTO_NAMES[a.proto] || String(a.proto) : "" }),
      h("td", { text: a.user !== undefined ? String(a.user) : "" }),
      h("td", { class: "mono nowrap", text: a.remote !== undefined ? String(a.remote) : "" }),
      h("td", { class: "details", title: details, text: details }));
  }

  // ---- Activity ------------------------------------------------------------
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
      cell(null, eventLabel(e.event)),
      cell(null, a.proto ? PROTO_NAMES[a.proto] || String(a.proto) : ""),
      cell(null, a.user !== undefined ? String(a.user) : ""),
      cell("mono", a.remote !== undefined ? String(a.remote) : ""),
      cell("details", details, details));
  }

  function matches(e, needle) {
    if (S.problems && String(e.level).toLowerCase() === "info") return false;
    if (!needle) return true;
    const a = e.attrs || {};
    const hay = [eventLabel(e.event), a.proto, a.user, a.remote, eventDetails(e)].join("\n").toLowerCase();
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

  // ---- Dashboard -----------------------------------------------------------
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
  function tableOf(heads, rows, empty) {
    if (!rows.length) return h("div", { class: "empty", text: empty });
    return h("table", {}, h("thead", {}, h("tr", {}, heads.map((x) => (Array.isArray(x) ? h("th", { class: x[1], text: x[0] }) : h("th", { text: x }))))),
      h("tbody", {}, rows));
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

  // ---- Servers -------------------------------------------------------------
  VIEW_DRAW.servers = (view) => {
    const ro = !isAdmin();
    view.appendChild(h("div", { class: "card" }, field(t("Shared folder"), bound(S.config, "root", "text", { class: "mono", id: "srv-root", spellcheck: "false" }))));
    const list = h("div", { class: "stack", id: "srv-list" });
    S.config.servers.forEach((s, i) => list.appendChild(serverCard(s, i)));
    if (!S.config.servers.length) list.appendChild(h("div", { class: "card empty", text: t("No servers yet. Add one to start sharing.") }));
    view.appendChild(list);
    if (!ro) view.appendChild(h("div", {}, h("button", { type: "button", id: "add-server", text: t("Add server"), onclick: () => {
      S.config.servers.push({ protocol: "sftp", bind: "0.0.0.0", port: nextFreePort(2222) });
      markDirty();
      drawView();
    } })));
    view.appendChild(h("div", { id: "savebar-host" }));
    drawSaveBar();
  };

  function serverCard(s, i) {
    const ro = !isAdmin();
    const proto = h("select", { disabled: ro, "aria-label": t("Protocol") },
      ["sftp", "ftps", "ftp"].map((p) => h("option", { value: p, selected: p === s.protocol ? true : null, text: PROTO_NAMES[p] })));
    proto.addEventListener("change", () => {
      s.protocol = proto.value;
      for (const k of ["passive_ports", "public_host", "tls_mode", "cert_file", "key_file", "host_key_file"]) delete s[k];
      markDirty();
      drawView();
    });
    const on = h("input", { type: "checkbox", checked: !s.disabled, disabled: ro });
    on.addEventListener("change", () => {
      if (on.checked) delete s.disabled;
      else s.disabled = true;
      markDirty();
    });
    const idle = bound(s, "idle_timeout_minutes", "int", { min: 0, max: 10080 });
    idle.addEventListener("input", () => {
      if (!s.idle_timeout_minutes) delete s.idle_timeout_minutes;
    });
    const more = h("details", { class: "more" }, h("summary", { text: t("More settings") }));
    const grid = h("div", { class: "grid wide" });
    if (s.protocol !== "sftp") {
      grid.append(field(t("Passive port range"), bound(s, "passive_ports", "text", { placeholder: "50000-50100", omitEmpty: true })),
        field(t("Public IP address"), bound(s, "public_host", "text", { omitEmpty: true })));
    }
    if (s.protocol === "ftps") {
      const mode = h("select", { disabled: ro },
        [["explicit", t("Explicit (starts as FTP)")], ["implicit", t("Implicit (TLS from the start)")]].map(([v, l]) =>
          h("option", { value: v, selected: (s.tls_mode || "explicit") === v ? true : null, text: l })));
      mode.addEventListener("change", () => { s.tls_mode = mode.value; markDirty(); });
      grid.append(field(t("Encryption"), mode),
        field(t("Certificate file"), bound(s, "cert_file", "text", { class: "mono", omitEmpty: true, placeholder: t("the generated certificate") })),
        field(t("Key file"), bound(s, "key_file", "text", { class: "mono", omitEmpty: true })));
    }
    if (s.protocol === "sftp") {
      grid.append(field(t("Host key file"), bound(s, "host_key_file", "text", { class: "mono", omitEmpty: true, placeholder: t("the generated host key") })));
    }
    grid.append(field(t("Idle minutes"), idle, t("0 or empty: no limit")));
    grid.append(check(t("Behind a load balancer (PROXY protocol)"), bound(s, "proxy_protocol", "bool")),
      field(t("Trusted load balancers"), bound(s, "proxy_trusted", "lines", { class: "mono", placeholder: "10.0.0.5" }),
        t("Only balancers you control. One per line or separated by commas.")));
    more.appendChild(grid);
    return h("div", { class: "card" },
      h("div", { class: "item-head" }, h("span", { class: "name", text: (PROTO_NAMES[s.protocol] || s.protocol) + " · " + (s.port || "") }),
        h("span", { class: "spacer" }), check(t("Turned on"), on),
        ro ? null : h("button", { type: "button", class: "danger small", text: t("Remove"), onclick: () => {
          S.config.servers.splice(i, 1);
          markDirty();
          drawView();
        } })),
      h("div", { class: "grid" }, field(t("Protocol"), proto),
        field(t("Listen address"), bound(s, "bind", "text", { class: "mono", placeholder: "0.0.0.0" })),
        field(t("Port"), bound(s, "port", "int", { min: 1, max: 65535 }))),
      more);
  }

  // ---- Accounts ------------------------------------------------------------
  function presetOf(perms) {
    const set = [...(perms || [])].sort().join(",");
    for (const [label, p] of PRESETS) if ([...p].sort().join(",") === set) return label;
    return "custom";
  }

  VIEW_DRAW.accounts = (view) => {
    const ro = !isAdmin();
    const list = h("div", { class: "stack", id: "acc-list" });
    S.config.users.forEach((u, i) => list.appendChild(accountCard(u, i)));
    if (!S.config.users.length) list.appendChild(h("div", { class: "card empty", text: t("No accounts yet. Add one, or start sharing to create one.") }));
    view.appendChild(list);
    if (!ro) view.appendChild(h("div", {}, h("button", { type: "button", id: "add-account", class: "primary", text: t("Add account"), onclick: () => {
      let n = S.config.users.length + 1;
      while (S.config.users.some((u) => u.username === "user" + n)) n++;
      S.config.users.push({ username: "user" + n, home: ".", permissions: ["read", "list"] });
      markDirty();
      drawView();
      const inputs = document.querySelectorAll("#acc-list .acc-name");
      if (inputs.length) inputs[inputs.length - 1].select();
    } })));
    view.appendChild(ldapPanel());
    view.appendChild(h("div", { id: "savebar-host" }));
    drawSaveBar();
    loadUsage();
  };

  // ---- storage usage -------------------------------------------------------
  // Each account's quota and its home's usage; the bars on the Accounts page
  // are filled in when the answer arrives.
  async function loadUsage() {
    try {
      const r = await api("GET", "/api/usage");
      S.usage = r.accounts || [];
    } catch (e) {
      if (e instanceof SignedOut) return;
      S.usage = null;
    }
    for (const el of document.querySelectorAll("#acc-list .usage")) fillUsage(el, el.dataset.user);
  }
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
  // A bar of the bytes used against the quota, and the figures in words.
  function usageFigures(row) {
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
  function fillUsage(el, name) {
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

  function accountBadge(u) {
    if (!S.savedNames.has(u.username)) return h("span", { class: "badge accent", text: t("New, not saved yet") });
    const saved = S.savedCopies.get(u.username);
    if (!same(saved, u) || u.password) return h("span", { class: "badge warn", text: t("Changed, not saved yet") });
    return null;
  }

  function accountCard(u, i) {
    const ro = !isAdmin();
    const card = h("div", { class: "card account" });
    const badge = h("span", {});
    const refreshBadge = () => { clear(badge); append(badge, [accountBadge(u)]); };
    const edited = () => { markDirty(); refreshBadge(); };
    const name = h("input", { type: "text", class: "acc-name", value: u.username, disabled: ro, autocomplete: "off", spellcheck: "false" });
    const pw = h("input", { type: S.revealed.has(u) ? "text" : "password", class: "mono acc-password", value: u.password || "", disabled: ro,
      autocomplete: "new-password", placeholder: S.savedNames.has(u.username) ? t("unchanged") : t("required") });
    const pwNote = h("span", { class: "small muted", text: S.generated.has(u) ? t("Copy it now: it can't be shown after saving.") : "" });
    name.addEventListener("input", () => { u.username = name.value; edited(); });
    pw.addEventListener("input", () => {
      if (pw.value) u.password = pw.value;
      else delete u.password;
      edited();
    });
    const gen = h("button", { type: "button", class: "small", text: t("Generate"), disabled: ro, onclick: () => {
      u.password = generatePassword();
      pw.value = u.password;
      pw.type = "text";
      S.revealed.add(u);
      S.generated.add(u);
      pwNote.textContent = t("Copy it now: it can't be shown after saving.");
      edited();
    } });
    const keys = bound(u, "public_keys", "lines", { rows: 2, placeholder: "ssh-ed25519 AAAA…", spellcheck: "false" });
    keys.addEventListener("input", () => {
      u.public_keys = keys.value.split("\n").map((s) => s.trim()).filter(Boolean);
      if (!u.public_keys.length) delete u.public_keys;
      refreshBadge();
    });
    const home = h("input", { type: "text", class: "mono", disabled: ro, value: u.home === "." ? "" : u.home === undefined ? "" : u.home,
      placeholder: u.home === undefined && S.savedNames.has(u.username) ? u.username : t("the whole shared folder") });
    home.addEventListener("input", () => { u.home = home.value.trim() === "" ? "." : home.value.trim(); edited(); });
    // "Can": presets, or the four boxes for any other combination.
    const preset = presetOf(u.permissions);
    const can = h("select", { disabled: ro, "aria-label": t("Can") },
      PRESETS.map(([label]) => h("option", { value: label, selected: preset === label ? true : null, text: t(label) })),
      h("option", { value: "custom", selected: preset === "custom" ? true : null, text: t("Custom") }));
    const boxes = h("div", { class: "perm-boxes", hidden: preset !== "custom" });
    const drawBoxes = () => {
      clear(boxes);
      for (const [p, label] of PERMS) {
        const b = h("input", { type: "checkbox", checked: (u.permissions || []).includes(p), disabled: ro });
        b.addEventListener("change", () => {
          const set = new Set(u.permissions || []);
          if (b.checked) set.add(p);
          else set.delete(p);
          u.permissions = PERMS.map((x) => x[0]).filter((x) => set.has(x));
          edited();
        });
        boxes.appendChild(check(t(label), b));
      }
    };
    drawBoxes();
    can.addEventListener("change", () => {
      if (can.value !== "custom") u.permissions = PRESETS.find((x) => x[0] === can.value)[1].slice();
      boxes.hidden = can.value !== "custom";
      drawBoxes();
      edited();
    });
    // Storage quota: megabytes on the page, bytes in the settings; empty
    // takes the default of the Security page.
    const MB = 1048576;
    const quotaMB = h("input", { type: "number", min: 0, step: "any", class: "acc-quota", disabled: ro, placeholder: t("default"),
      value: u.quota_bytes ? String(Math.round((u.quota_bytes / MB) * 100) / 100) : "" });
    quotaMB.addEventListener("input", () => {
      if (quotaMB.value.trim() === "") delete u.quota_bytes;
      else u.quota_bytes = Math.round(Number(quotaMB.value) * MB);
      edited();
    });
    const quotaFiles = bound(u, "quota_files", "int", { min: 0, placeholder: t("default") });
    quotaFiles.addEventListener("input", refreshBadge);
    const usage = h("div", { class: "usage", "data-user": u.username });
    fillUsage(usage, u.username);
    refreshBadge();
    card.append(
      h("div", { class: "item-head" }, h("span", { class: "name", text: u.username || t("New account") }), badge, h("span", { class: "spacer" }),
        ro ? null : h("button", { type: "button", class: "danger small", text: t("Remove"), onclick: () => removeAccount(u, i) })),
      h("div", { class: "grid two" },
        field(t("User name"), name),
        h("label", { class: "field" }, h("span", { text: t("Password") }),
          h("div", { class: "row" }, h("div", { class: "spacer" }, pw), gen, copyButton(() => pw.value)), pwNote),
        field(t("Can"), h("div", { class: "stack" }, can, boxes)),
        field(t("Only this subfolder"), home, t("Empty: the whole shared folder."))),
      h("div", { class: "grid two storage" },
        h("div", { class: "grid two" }, field(t("Storage quota (MB)"), quotaMB), field(t("Most files"), quotaFiles)),
        h("div", { class: "field" }, h("span", { text: t("Storage used") }), usage)),
      h("details", { class: "more", open: u.public_keys && u.public_keys.length ? true : null }, h("summary", { text: t("SSH public keys") }),
        field(t("One key per line"), keys)),
      // Bandwidth limits, shared by all the account's connections.
      h("details", { class: "more bandwidth", open: u.upload_limit_kib_s || u.download_limit_kib_s ? true : null },
        h("summary", { text: t("Bandwidth") }),
        h("div", { class: "grid two" },
          field(t("Upload limit (KiB/s)"), bound(u, "upload_limit_kib_s", "int", { min: 0, name: "upload_limit_kib_s" }), t("Empty or 0: the default for every account")),
          field(t("Download limit (KiB/s)"), bound(u, "download_limit_kib_s", "int", { min: 0, name: "download_limit_kib_s" }), t("Empty or 0: the default for every account")))));
    return card;
  }

  function removeAccount(u, i) {
    confirmDialog(t("Remove the account?"), t("{name} can no longer sign in once you save. The files stay in the shared folder.", { name: u.username || "?" }),
      t("Remove"), () => {
        S.config.users.splice(i, 1);
        markDirty();
        drawView();
      });
  }

  // In-page confirmation: Escape or a click outside answers no; the focus
  // starts on Cancel and Tab stays between the two buttons.
  function confirmDialog(title, text, yesLabel, onYes) {
    const before = document.activeElement;
    const no = h("button", { type: "button", id: "dlg-cancel", text: t("Cancel") });
    const yes = h("button", { type: "button", class: "danger", id: "dlg-confirm", text: yesLabel });
    const box = h("div", { class: "dialog", role: "alertdialog", "aria-modal": "true", "aria-labelledby": "dlg-title", "aria-describedby": "dlg-text" },
      h("h2", { id: "dlg-title", text: title }), h("p", { id: "dlg-text", text }), h("div", { class: "row end" }, no, yes));
    const overlay = h("div", { class: "overlay" }, box);
    const close = (answer) => {
      overlay.remove();
      document.removeEventListener("keydown", onKey, true);
      if (before && before.focus) before.focus();
      if (answer) onYes();
    };
    const onKey = (ev) => {
      if (ev.key === "Escape") {
        ev.preventDefault();
        close(false);
      } else if (ev.key === "Tab") {
        ev.preventDefault();
        (document.activeElement === no ? yes : no).focus();
      }
    };
    no.addEventListener("click", () => close(false));
    yes.addEventListener("click", () => close(true));
    overlay.addEventListener("mousedown", (ev) => { if (ev.target === overlay) close(false); });
    document.addEventListener("keydown", onKey, true);
    document.body.appendChild(overlay);
    no.focus();
  }

  function ldapPanel() {
    const ro = !isAdmin();
    const card = h("div", { class: "card", id: "ldap-panel" }, h("h2", { text: t("Directory sign-in (LDAP)") }));
    const l = S.config.ldap;
    const on = h("input", { type: "checkbox", checked: !!l && !l.disabled, disabled: ro, id: "ldap-on" });
    on.addEventListener("change", () => {
      if (on.checked) {
        if (!S.config.ldap) S.config.ldap = { url: "", base_dn: "", groups: [{ dn: "", permissions: ["read", "list"] }] };
        delete S.config.ldap.disabled;
      } else if (S.config.ldap) {
        S.config.ldap.disabled = true;
      }
      markDirty();
      drawView();
    });
    card.appendChild(h("p", { class: "muted small", text: t("People in the chosen directory groups sign in with their own name and password.") }));
    card.appendChild(check(t("Turned on"), on));
    if (!l) return card;
    const pw = h("input", { type: "password", disabled: ro, autocomplete: "new-password", value: l.bind_password || "",
      placeholder: l.has_bind_password ? t("unchanged") : "" });
    pw.addEventListener("input", () => { l.bind_password = pw.value; markDirty(); });
    const groups = h("div", { class: "stack" });
    (l.groups || []).forEach((g, gi) => {
      const boxes = PERMS.map(([p, label]) => {
        const b = h("input", { type: "checkbox", checked: (g.permissions || []).includes(p), disabled: ro });
        b.addEventListener("change", () => {
          const set = new Set(g.permissions || []);
          if (b.checked) set.add(p);
          else set.delete(p);
          g.permissions = PERMS.map((x) => x[0]).filter((x) => set.has(x));
          markDirty();
        });
        return check(t(label), b);
      });
      groups.appendChild(h("div", { class: "card" }, h("div", { class: "grid wide" },
        field(t("Group DN"), bound(g, "dn", "text", { class: "mono" })),
        field(t("Folder"), bound(g, "home", "text", { class: "mono", omitEmpty: true, placeholder: "{username}" }))),
      h("div", { class: "row" }, h("div", { class: "perm-boxes" }, boxes), h("span", { class: "spacer" }),
        ro ? null : h("button", { type: "button", class: "danger small", text: t("Remove"), onclick: () => { l.groups.splice(gi, 1); markDirty(); drawView(); } }))));
    });
    card.append(h("div", { class: "grid wide" },
      field(t("Address"), bound(l, "url", "text", { class: "mono", placeholder: "ldaps://dc.example.com" })),
      field(t("Base DN"), bound(l, "base_dn", "text", { class: "mono" })),
      field(t("Search account"), bound(l, "bind_dn", "text", { class: "mono", omitEmpty: true })),
      field(t("Search account password"), pw),
      field(t("User filter"), bound(l, "user_filter", "text", { class: "mono", omitEmpty: true, placeholder: "(sAMAccountName={username})" })),
      field(t("CA file"), bound(l, "ca_file", "text", { class: "mono", omitEmpty: true }))),
    h("div", { class: "row" }, check(t("STARTTLS"), bound(l, "start_tls", "bool")), check(t("Nested groups"), bound(l, "nested_groups", "bool"))),
    h("h3", { text: t("Groups") }), groups,
    ro ? null : h("div", {}, h("button", { type: "button", class: "small", text: t("Add group"), onclick: () => {
      l.groups = l.groups || [];
      l.groups.push({ dn: "", permissions: ["read", "list"] });
      markDirty();
      drawView();
    } })));
    if (!ro) card.appendChild(ldapTest());
    return card;
  }

  function ldapTest() {
    const T = S.ldapTest;
    const user = h("input", { type: "text", value: T.username, autocomplete: "off" });
    const pass = h("input", { type: "password", value: T.password, autocomplete: "off" });
    user.addEventListener("input", () => { T.username = user.value; });
    pass.addEventListener("input", () => { T.password = pass.value; });
    const out = h("div", { id: "ldap-result" });
    const show = () => {
      clear(out);
      if (T.error) out.appendChild(h("div", { class: "field-error", text: T.error }));
      const r = T.result;
      if (!r) return;
      if (r.ok) {
        out.appendChild(h("div", { class: "notice ok" }, h("dl", { class: "kv body" },
          h("dt", { text: t("Found") }), h("dd", { class: "mono", text: r.dn || "" }),
          h("dt", { text: t("Groups") }), h("dd", { class: "mono", text: (r.groups || []).join(", ") }),
          h("dt", { text: t("Folder") }), h("dd", { class: "mono", text: r.home || "" }),
          h("dt", { text: t("Can") }), h("dd", { text: (r.permissions || []).map((p) => t((PERMS.find((x) => x[0] === p) || [p, p])[1])).join(", ") }))));
      } else {
        const why = {
          bad_login: t("Wrong name or password, or no such person."),
          not_permitted: t("The password is right, but the person is in none of the groups."),
          unavailable: t("The directory could not be used."),
          off: t("Directory sign-in is not on."),
        }[r.reason] || r.reason || t("The test failed.");
        out.appendChild(h("div", { class: "notice bad" }, h("div", { class: "body", text: why })));
      }
    };
    show();
    const btn = h("button", { type: "button", text: t("Test") });
    btn.addEventListener("click", () => act(async () => {
      btn.disabled = true;
      T.error = "";
      T.result = await api("POST", "/api/ldap/test", { username: T.username, password: T.password });
      btn.disabled = false;
      show();
    }, (m) => { btn.disabled = false; T.error = m; T.result = null; show(); }));
    return h("div", { class: "stack" }, h("h3", { text: t("Test a sign-in") }),
      h("p", { class: "small muted", text: t("Tries a name and password against the saved settings.") }),
      h("div", { class: "grid" }, field(t("User name"), user), field(t("Password"), pass)), h("div", {}, btn), out);
  }

  // ---- Security ------------------------------------------------------------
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

  // ---- Settings ------------------------------------------------------------
  VIEW_DRAW.settings = (view) => {
    view.append(languagePanel(), logPanel(), hooksPanel(), emailPanel(), clusterPanel(), centralPanel(), commandsPanel());
    if (isAdmin()) view.append(tokensPanel());
    view.append(mfaPanel());
    if (isAdmin()) view.append(adminsPanel(), auditPanel());
    view.append(h("div", { class: "card", id: "about" }, h("h2", { text: t("About") }),
      h("p", { text: "Tarnwick " + ((S.status && S.status.version) || "") }),
      h("p", { class: "small muted", text: t("A file server for SFTP, FTP and FTPS.") })));
    view.appendChild(h("div", { id: "savebar-host" }));
    drawSaveBar();
  };

  function languagePanel() {
    const pick = h("select", { id: "lang-pick", "aria-label": t("Language") },
      h("option", { value: "auto", selected: QL_LANG.choice === "auto" ? true : null, text: t("Automatic") }),
      QL_LANG.languages.map((l) => h("option", { value: l.code, lang: l.code, selected: QL_LANG.choice === l.code ? true : null, text: l.name })));
    pick.addEventListener("change", () => {
      QL_LANG.set(pick.value);
      drawShell();
      const again = $("#lang-pick");
      if (again) again.focus();
    });
    return h("div", { class: "card", id: "language" }, h("h2", { text: t("Language") }),
      h("div", { class: "grid" }, field(t("Language of this page"), pick)),
      h("p", { class: "small muted", text: t("Automatic follows the language of the browser. The choice is kept in this browser only.") }));
  }

  function logPanel() {
    const lg = S.config.log || (S.config.log = { save: true, retention_days: 30, max_mb: 200 });
    const days = bound(lg, "retention_days", "int", { min: 0, disabled: !lg.save || !isAdmin() });
    const size = bound(lg, "max_mb", "int", { min: 0, disabled: !lg.save || !isAdmin() });
    const save = h("input", { type: "checkbox", checked: !!lg.save, disabled: !isAdmin() });
    save.addEventListener("change", () => {
      lg.save = save.checked;
      days.disabled = size.disabled = !save.checked;
      markDirty();
    });
    return h("div", { class: "card" }, h("h2", { text: t("Activity log on disk") }), check(t("Keep events on disk"), save),
      h("div", { class: "grid" }, field(t("Days to keep"), days, t("0: keep all")), field(t("Largest size (MB)"), size, t("0: no limit"))));
  }

  function listPanel(title, intro, items, make, add, id) {
    const ro = !isAdmin();
    const box = h("div", { class: "stack" });
    (items || []).forEach((it, i) => box.appendChild(h("div", { class: "card" }, make(it),
      ro ? null : h("div", { class: "row end" }, h("button", { type: "button", class: "danger small", text: t("Remove"), onclick: () => {
        items.splice(i, 1);
        markDirty();
        drawView();
      } })))));
    if (!items || !items.length) box.appendChild(h("p", { class: "muted small", text: t("None yet.") }));
    return h("div", { class: "card", id }, h("h2", { text: title }), h("p", { class: "small muted", text: intro }), box,
      ro ? null : h("div", {}, h("button", { type: "button", class: "small", text: t("Add"), onclick: () => { add(); markDirty(); drawView(); } })));
  }

  function hooksPanel() {
    return listPanel(t("Webhooks"), t("Each event is sent as JSON to these addresses, signed with the secret."), S.config.hooks, (hk) => {
      const secret = h("input", { type: "password", disabled: !isAdmin(), value: hk.secret || "", autocomplete: "new-password",
        placeholder: hk.has_secret ? t("unchanged") : t("none") });
      secret.addEventListener("input", () => { hk.secret = secret.value; markDirty(); });
      const url = bound(hk, "url", "text", { class: "mono", placeholder: "https://example.com/hook" });
      const firstUrl = hk.url;
      url.addEventListener("input", () => { if (hk.has_secret && firstUrl && !hk.secret_of) hk.secret_of = firstUrl; });
      const on = h("input", { type: "checkbox", checked: !hk.disabled, disabled: !isAdmin() });
      on.addEventListener("change", () => { if (on.checked) delete hk.disabled; else hk.disabled = true; markDirty(); });
      return h("div", { class: "stack" }, h("div", { class: "grid wide" }, field(t("Address"), url),
        field(t("Events"), bound(hk, "events", "lines", { rows: 1, placeholder: t("every event") }), t("Event names, separated by commas; empty: every event")),
        field(t("Secret"), secret)), check(t("Turned on"), on));
    }, () => { S.config.hooks = S.config.hooks || []; S.config.hooks.push({ url: "" }); }, "hooks");
  }

  function emailPanel() {
    const ro = !isAdmin();
    const card = h("div", { class: "card", id: "email" }, h("h2", { text: t("E-mail notices") }),
      h("p", { class: "small muted", text: t("Chosen events are mailed as a digest.") }));
    const on = h("input", { type: "checkbox", checked: !!S.config.email && !S.config.email.disabled, disabled: ro });
    on.addEventListener("change", () => {
      if (on.checked) {
        S.config.email = S.config.email || { host: "", from: "", to: [] };
        delete S.config.email.disabled;
      } else if (S.config.email) S.config.email.disabled = true;
      markDirty();
      drawView();
    });
    card.appendChild(check(t("Turned on"), on));
    const m = S.config.email;
    if (!m) return card;
    const sec = h("select", { disabled: ro }, [["starttls", "STARTTLS"], ["tls", "TLS"], ["none", t("None")]].map(([v, l]) =>
      h("option", { value: v, selected: (m.security || "starttls") === v ? true : null, text: l })));
    sec.addEventListener("change", () => { m.security = sec.value; markDirty(); });
    const pw = h("input", { type: "password", disabled: ro, value: m.password || "", placeholder: m.has_password ? t("unchanged") : "", autocomplete: "new-password" });
    pw.addEventListener("input", () => { m.password = pw.value; markDirty(); });
    card.appendChild(h("div", { class: "grid wide" },
      field(t("Mail server"), bound(m, "host", "text", { class: "mono" })), field(t("Port"), bound(m, "port", "int", { min: 0 })),
      field(t("Encryption"), sec), field(t("User name"), bound(m, "username", "text", { omitEmpty: true })), field(t("Password"), pw),
      field(t("From"), bound(m, "from", "text")), field(t("To"), bound(m, "to", "lines", { rows: 1 }), t("Separated by commas")),
      field(t("Events"), bound(m, "events", "lines", { rows: 1 }), t("Empty: the usual problem events"))));
    return card;
  }

  function clusterPanel() {
    const ro = !isAdmin();
    const c = S.config.cluster;
    const on = h("input", { type: "checkbox", checked: !!c && !c.disabled, disabled: ro });
    on.addEventListener("change", () => {
      if (on.checked) { S.config.cluster = S.config.cluster || {}; delete S.config.cluster.disabled; } else if (S.config.cluster) S.config.cluster.disabled = true;
      markDirty();
      drawView();
    });
    const card = h("div", { class: "card", id: "cluster" }, h("h2", { text: t("Failover cluster") }),
      h("p", { class: "small muted", text: t("Installations that keep their settings in one shared folder take over from each other.") }), check(t("Turned on"), on));
    if (c) card.appendChild(h("div", { class: "grid" }, field(t("Seconds before takeover"), bound(c, "ttl_seconds", "int", { min: 3, max: 300, placeholder: "15" }), t("3 to 300"))));
    const st = S.status && S.status.cluster;
    if (st && st.nodes && st.nodes.length) {
      card.appendChild(tableOf([t("Node"), t("Role"), t("Seen")], st.nodes.map((n) =>
        h("tr", {}, h("td", { text: n.name }), h("td", { text: n.role || "" }), h("td", {}, timeEl(n.seen)))), ""));
    }
    return card;
  }

  function centralPanel() {
    const ro = !isAdmin();
    const c = S.config.central;
    const on = h("input", { type: "checkbox", checked: !!c && !c.disabled, disabled: ro });
    on.addEventListener("change", () => {
      if (on.checked) { S.config.central = S.config.central || { url: "" }; delete S.config.central.disabled; } else if (S.config.central) S.config.central.disabled = true;
      markDirty();
      drawView();
    });
    const card = h("div", { class: "card", id: "central" }, h("h2", { text: t("Central settings") }),
      h("p", { class: "small muted", text: t("Takes chosen sections of the settings from another installation.") }), check(t("Turned on"), on));
    if (c) {
      const tok = h("input", { type: "password", disabled: ro, value: c.token || "", placeholder: c.has_token ? t("unchanged") : "", autocomplete: "off" });
      tok.addEventListener("input", () => { c.token = tok.value; markDirty(); });
      const sections = h("div", { class: "perm-boxes" }, ["users", "security", "log", "hooks", "commands", "email", "ldap"].map((name) => {
        const b = h("input", { type: "checkbox", disabled: ro, checked: (c.sections && c.sections.length ? c.sections : ["users", "security"]).includes(name) });
        b.addEventListener("change", () => {
          const set = new Set(c.sections && c.sections.length ? c.sections : ["users", "security"]);
          if (b.checked) set.add(name);
          else set.delete(name);
          c.sections = ["users", "security", "log", "hooks", "commands", "email", "ldap"].filter((x) => set.has(x));
          markDirty();
        });
        return check(name, b);
      }));
      card.append(h("div", { class: "grid wide" },
        field(t("Address"), bound(c, "url", "text", { class: "mono", placeholder: "https://central.example.com:8480/" })), field(t("Token"), tok),
        field(t("Pinned certificate (SHA-256)"), bound(c, "cert_sha256", "text", { class: "mono", omitEmpty: true })),
        field(t("CA file"), bound(c, "ca_file", "text", { class: "mono", omitEmpty: true })),
        field(t("Minutes between fetches"), bound(c, "interval_minutes", "int", { min: 1, max: 1440, placeholder: "5" }), t("1 to 1,440"))),
      field(t("Sections to take"), sections));
    }
    if (isAdmin()) {
      const info = h("div", { id: "central-info", class: "stack" });
      const drawInfo = () => {
        clear(info);
        const st = S.status && S.status.central;
        const dl = h("dl", { class: "kv" });
        if (S.central && S.central.fingerprint) dl.append(h("dt", { text: t("This server's certificate") }), h("dd", { class: "mono small", text: S.central.fingerprint }));
        if (st) {
          dl.append(h("dt", { text: t("Last fetch") }), h("dd", {}, st.synced ? timeEl(st.synced) : t("never")),
            h("dt", { text: t("Last change") }), h("dd", {}, st.changed ? timeEl(st.changed) : t("never")));
          if (st.error) dl.append(h("dt", { text: t("Last error") }), h("dd", { class: "mono small", text: tServer(st.error) }));
        }
        info.appendChild(dl);
        if (st) info.appendChild(h("div", {}, h("button", { type: "button", class: "small", text: t("Fetch now"), onclick: () => act(async () => {
          await api("POST", "/api/central/sync", {});
          notify("ok", t("A fetch was requested."));
        }) })));
      };
      // The fingerprint exists only over TLS; the pull's state only with a central section.
      if (S.central === null && (location.protocol === "https:" || S.config.central)) {
        S.central = {};
        act(async () => { S.central = (await api("GET", "/api/central")) || {}; drawInfo(); }, () => {});
      }
      drawInfo();
      card.appendChild(info);
    }
    return card;
  }

  function commandsPanel() {
    return listPanel(t("Event commands"), t("A program runs for each chosen event, with the event's values."), S.config.commands, (c) =>
      h("div", { class: "grid wide" }, field(t("Name"), bound(c, "name", "text")), field(t("Program"), bound(c, "path", "text", { class: "mono", placeholder: "/usr/local/bin/notify" })),
        field(t("Arguments"), bound(c, "args", "lines", { rows: 1, placeholder: "{path}" }), t("One per line")),
        field(t("Events"), bound(c, "events", "lines", { rows: 1, placeholder: "upload" }), t("Separated by commas")),
        field(t("Time limit (seconds)"), bound(c, "timeout_seconds", "int", { min: 0, max: 300, placeholder: "30" })),
        h("div", { class: "stack" }, check(t("Event as JSON on standard input"), bound(c, "stdin", "bool")))),
    () => { S.config.commands = S.config.commands || []; S.config.commands.push({ name: "", path: "", events: ["upload"] }); }, "commands");
  }

  // ---- panels that act at once ---------------------------------------------
  function panelError(box, message) {
    box.appendChild(h("div", { class: "field-error", role: "alert", text: message }));
  }

  function tokensPanel() {
    const card = h("div", { class: "card", id: "tokens" }, h("h2", { text: t("API tokens") }),
      h("p", { class: "small muted", text: t("Scripts use a token instead of a password. Read tokens only look; full tokens may also change settings; central tokens let another installation take shared settings.") }));
    const body = h("div", { class: "stack" });
    card.appendChild(body);
    const draw = (error) => {
      clear(body);
      if (S.newToken) {
        body.appendChild(h("div", { class: "notice warn", id: "new-token" }, h("div", { class: "body" },
          h("div", { text: t("The new token. It will not be shown again: copy it now.") }), secretBox(S.newToken, "new-token-value")),
        h("button", { type: "button", class: "close", "aria-label": t("Dismiss"), text: "×", onclick: () => { S.newToken = null; draw(); } })));
      }
      const list = (S.tokens && S.tokens.tokens) || [];
      body.appendChild(tableOf([t("Label"), t("Scope"), t("Created"), t("Last used"), ""], list.map((tk) =>
        h("tr", {}, h("td", { text: tk.label }), h("td", { text: tk.scope }), h("td", {}, timeEl(tk.created)),
          h("td", {}, tk.last_used ? timeEl(tk.last_used) : t("never")),
          h("td", { class: "num" }, h("button", { type: "button", class: "danger small", text: t("Revoke"), onclick: () => {
            if (!window.confirm(t("Revoke the token {label}? Scripts that use it stop working.", { label: tk.label }))) return;
            act(async () => { S.tokens = await api("DELETE", "/api/tokens/" + encodeURIComponent(tk.id), {}); draw(); }, draw);
          } })))), t("No tokens yet.")));
      const label = h("input", { type: "text", maxlength: 64, id: "token-label", placeholder: t("What the token is for") });
      const scope = h("select", { id: "token-scope" }, [["read", t("Read")], ["full", t("Full")], ["central", t("Central")]].map(([v, l]) => h("option", { value: v, text: l })));
      const make = h("button", { type: "button", text: t("Create token") });
      make.addEventListener("click", () => act(async () => {
        const r = await api("POST", "/api/tokens", { label: label.value, scope: scope.value });
        S.newToken = r.token;
        S.tokens = await api("GET", "/api/tokens");
        draw();
      }, draw));
      body.appendChild(h("div", { class: "row" }, h("div", { class: "spacer" }, label), scope, make));
      if (error) panelError(body, error);
    };
    if (S.tokens === null) {
      S.tokens = { tokens: [] };
      act(async () => { S.tokens = await api("GET", "/api/tokens"); draw(); }, draw);
    }
    draw();
    return card;
  }

  function mfaPanel() {
    const card = h("div", { class: "card", id: "mfa" }, h("h2", { text: t("Two-factor sign-in") }));
    const body = h("div", { class: "stack" });
    card.appendChild(body);
    const draw = (error) => {
      clear(body);
      const m = S.mfa;
      if (S.recovery) {
        body.appendChild(h("div", { class: "notice warn", id: "recovery-codes" }, h("div", { class: "body" },
          h("div", { text: t("Recovery codes: each one signs you in once when your phone is not at hand. They will not be shown again: keep them somewhere safe.") }),
          secretBox(S.recovery.join("  "), "recovery-value")),
        h("button", { type: "button", class: "close", "aria-label": t("Dismiss"), text: "×", onclick: () => { S.recovery = null; draw(); } })));
      }
      if (!m) {
        body.appendChild(h("p", { class: "muted", text: t("Loading…") }));
      } else if (m.enabled) {
        body.appendChild(h("p", {}, h("span", { class: "dot ok", text: t("On") }), " ",
          h("span", { class: "muted", text: t("{n} recovery codes left", { n: fmtCount(m.recovery_left || 0) }) })));
        const pw = h("input", { type: "password", autocomplete: "current-password" });
        const code = h("input", { type: "text", autocomplete: "one-time-code", inputmode: "numeric" });
        const off = h("button", { type: "button", class: "danger", text: t("Turn off") });
        off.addEventListener("click", () => act(async () => {
          S.mfa = await api("POST", "/api/mfa/disable", { password: pw.value, code: code.value });
          draw();
        }, draw));
        body.appendChild(h("div", { class: "grid" }, field(t("Password"), pw), field(t("Code"), code), h("div", { class: "stack" }, h("span", {}, "\u00a0"), off)));
      } else if (S.mfaSetup) {
        const code = h("input", { type: "text", autocomplete: "one-time-code", inputmode: "numeric", id: "mfa-code" });
        const enable = h("button", { type: "button", class: "primary", text: t("Turn on") });
        enable.addEventListener("click", () => act(async () => {
          const r = await api("POST", "/api/mfa/enable", { code: code.value });
          S.mfa = r.status;
          S.recovery = r.recovery_codes;
          S.mfaSetup = null;
          draw();
        }, draw));
        const qr = qrSvg(S.mfaSetup.uri);
        body.append(h("p", { text: t("Scan the code with an authenticator app, or type the secret into it. Then enter the code it shows.") }),
          h("div", { class: "row" }, qr ? h("div", { class: "qr", id: "mfa-qr" }, qr) : null,
            h("dl", { class: "kv" }, h("dt", { text: t("Secret") }), h("dd", {}, secretBox(S.mfaSetup.secret, "mfa-secret")),
              h("dt", { text: t("Address") }), h("dd", { class: "mono small", text: S.mfaSetup.uri }))),
          h("div", { class: "row" }, h("div", {}, field(t("Code"), code)), enable));
      } else {
        body.appendChild(h("p", { class: "muted", text: t("Off. With it on, signing in also asks for a code from an app on your phone.") }));
        body.appendChild(h("div", {}, h("button", { type: "button", text: t("Set up"), onclick: () => act(async () => {
          S.mfaSetup = await api("POST", "/api/mfa/setup", {});
          draw();
        }, draw) })));
      }
      if (error) panelError(body, error);
    };
    if (S.mfa === null) act(async () => { S.mfa = await api("GET", "/api/mfa"); draw(); }, draw);
    draw();
    return card;
  }

  function adminsPanel() {
    const card = h("div", { class: "card", id: "admins" }, h("h2", { text: t("Administrators") }),
      h("p", { class: "small muted", text: t("Operators may start and stop sharing, disconnect people and unblock addresses; viewers only look. The main administrator signs in without a name.") }));
    const body = h("div", { class: "stack" });
    card.appendChild(body);
    const roles = [["administrator", t("Administrator")], ["operator", t("Operator")], ["viewer", t("Viewer")]];
    const roleSelect = (value, attrs) => h("select", attrs || {}, roles.map(([v, l]) => h("option", { value: v, selected: v === value ? true : null, text: l })));
    const draw = (error) => {
      clear(body);
      const list = (S.admins && S.admins.admins) || [];
      body.appendChild(tableOf([t("Name"), t("Role"), t("Two-factor"), ""], list.map((a) => {
        const sel = roleSelect(a.role, { "aria-label": t("Role") });
        sel.addEventListener("change", () => act(async () => {
          S.admins = await api("PUT", "/api/admins/" + encodeURIComponent(a.username), { role: sel.value, password: "" });
          draw();
        }, draw));
        return h("tr", {}, h("td", { text: a.username }), h("td", {}, sel), h("td", { text: a.mfa ? t("On") : t("Off") }),
          h("td", { class: "num" }, h("button", { type: "button", class: "danger small", text: t("Remove"), onclick: () => {
            if (!window.confirm(t("Remove the administrator {name}?", { name: a.username }))) return;
            act(async () => { S.admins = await api("DELETE", "/api/admins/" + encodeURIComponent(a.username), {}); draw(); }, draw);
          } })));
      }), t("Only the main administrator so far.")));
      const name = h("input", { type: "text", autocomplete: "off", id: "admin-name" });
      const pw = h("input", { type: "password", autocomplete: "new-password", id: "admin-password" });
      const role = roleSelect("operator", { id: "admin-role" });
      const add = h("button", { type: "button", text: t("Add administrator") });
      add.addEventListener("click", () => act(async () => {
        S.admins = await api("POST", "/api/admins", { username: name.value, password: pw.value, role: role.value });
        draw();
      }, draw));
      body.appendChild(h("div", { class: "grid" }, field(t("Name"), name), field(t("Password"), pw, t("At least 8 characters")), field(t("Role"), role),
        h("div", { class: "stack" }, h("span", {}, "\u00a0"), add)));
      if (error) panelError(body, error);
    };
    if (S.admins === null) {
      S.admins = { admins: [] };
      act(async () => { S.admins = await api("GET", "/api/admins"); draw(); }, draw);
    }
    draw();
    return card;
  }

  function auditPanel() {
    const card = h("div", { class: "card flush", id: "audit" }, h("h2", { text: t("Audit trail") }));
    const body = h("div", {});
    card.appendChild(body);
    const draw = (error) => {
      clear(body);
      const a = S.audit;
      if (error) panelError(body, error);
      if (!a) return;
      const c = a.chain || {};
      body.appendChild(h("div", { class: "row", id: "audit-chain" }, h("span", {
        class: "dot " + (c.ok ? "ok" : "bad"),
        text: c.ok ? t("The chain is intact.") : t("Record {n} does not fit the chain.", { n: c.broken_at }),
      })));
      body.appendChild(tableOf([t("Time"), t("By"), t("Action"), t("Target"), t("Changes")], (a.entries || []).slice().reverse().map((e) =>
        h("tr", {}, h("td", { class: "nowrap" }, timeEl(e.time)), h("td", { text: e.actor + (e.remote ? " · " + e.remote : "") }),
          h("td", { text: String(e.action || "").replace(/_/g, " ") }), h("td", { class: "details", title: e.target || "", text: e.target || "" }),
          h("td", { class: "small" }, (e.changes || []).map((ch) => h("div", { class: "mono", text: ch.path + ": " + String(ch.from ?? "") + " → " + String(ch.to ?? "") }))))),
      t("No records yet.")));
    };
    if (S.audit === null) {
      S.audit = undefined;
      act(async () => { S.audit = await api("GET", "/api/audit?limit=50"); draw(); }, draw);
    }
    draw();
    return card;
  }

  // ---- QR code of the two-factor provisioning address ----------------------
  // Byte mode, error correction level M, versions 1 to 15; drawn as SVG in the
  // page, so the secret never leaves it.
  const QR_ECC = [-1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24];
  const QR_BLOCKS = [-1, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10];
  function gfMul(x, y) {
    let z = 0;
    for (let i = 7; i >= 0; i--) {
      z = (z << 1) ^ ((z >>> 7) * 0x11d);
      z ^= ((y >>> i) & 1) * x;
    }
    return z & 0xff;
  }
  function rsDivisor(degree) {
    const r = new Array(degree).fill(0);
    r[degree - 1] = 1;
    let root = 1;
    for (let i = 0; i < degree; i++) {
      for (let j = 0; j < r.length; j++) {
        r[j] = gfMul(r[j], root);
        if (j + 1 < r.length) r[j] ^= r[j + 1];
      }
      root = gfMul(root, 2);
    }
    return r;
  }
  function rsRemainder(data, div) {
    const r = div.map(() => 0);
    for (const b of data) {
      const f = b ^ r.shift();
      r.push(0);
      div.forEach((c, i) => { r[i] ^= gfMul(c, f); });
    }
    return r;
  }
  function qrRawModules(v) {
    let n = (16 * v + 128) * v + 64;
    if (v >= 2) {
      const a = Math.floor(v / 7) + 2;
      n -= (25 * a - 10) * a - 55;
      if (v >= 7) n -= 36;
    }
    return n;
  }
  function qrMatrix(text) {
    const bytes = Array.from(new TextEncoder().encode(text));
    let ver = 1;
    let cap = 0;
    for (; ver <= 15; ver++) {
      cap = Math.floor(qrRawModules(ver) / 8) - QR_ECC[ver] * QR_BLOCKS[ver];
      if (4 + (ver < 10 ? 8 : 16) + bytes.length * 8 <= cap * 8) break;
    }
    if (ver > 15) return null;
    const bits = [];
    const put = (val, len) => { for (let i = len - 1; i >= 0; i--) bits.push((val >>> i) & 1); };
    put(4, 4);
    put(bytes.length, ver < 10 ? 8 : 16);
    for (const b of bytes) put(b, 8);
    put(0, Math.min(4, cap * 8 - bits.length));
    put(0, (8 - (bits.length % 8)) % 8);
    for (let pad = 0xec; bits.length < cap * 8; pad ^= 0xec ^ 0x11) put(pad, 8);
    const data = [];
    for (let i = 0; i < bits.length; i += 8) data.push(parseInt(bits.slice(i, i + 8).join(""), 2));
    // Error correction, then interleaving.
    const nb = QR_BLOCKS[ver];
    const ecl = QR_ECC[ver];
    const raw = Math.floor(qrRawModules(ver) / 8);
    const short = nb - (raw % nb);
    const shortLen = Math.floor(raw / nb);
    const div = rsDivisor(ecl);
    const blocks = [];
    for (let i = 0, k = 0; i < nb; i++) {
      const dat = data.slice(k, k + shortLen - ecl + (i < short ? 0 : 1));
      k += dat.length;
      const ecc = rsRemainder(dat, div);
      if (i < short) dat.push(0);
      blocks.push(dat.concat(ecc));
    }
    const words = [];
    for (let i = 0; i < blocks[0].length; i++) {
      blocks.forEach((b, j) => { if (i !== shortLen - ecl || j >= short) words.push(b[i]); });
    }
    // Function patterns.
    const size = ver * 4 + 17;
    const mod = Array.from({ length: size }, () => new Array(size).fill(false));
    const fn = Array.from({ length: size }, () => new Array(size).fill(false));
    const set = (x, y, dark) => { mod[y][x] = dark; fn[y][x] = true; };
    for (let i = 0; i < size; i++) { set(6, i, i % 2 === 0); set(i, 6, i % 2 === 0); }
    const finder = (cx, cy) => {
      for (let dy = -4; dy <= 4; dy++) for (let dx = -4; dx <= 4; dx++) {
        const d = Math.max(Math.abs(dx), Math.abs(dy));
        const x = cx + dx, y = cy + dy;
        if (x >= 0 && x < size && y >= 0 && y < size) set(x, y, d !== 2 && d !== 4);
      }
    };
    finder(3, 3); finder(size - 4, 3); finder(3, size - 4);
    const align = [];
    if (ver > 1) {
      const n = Math.floor(ver / 7) + 2;
      const step = Math.ceil((ver * 4 + 4) / (n * 2 - 2)) * 2;
      align.push(6);
      for (let p = size - 7; align.length < n; p -= step) align.splice(1, 0, p);
    }
    align.forEach((ay, i) => align.forEach((ax, j) => {
      if ((i === 0 && j === 0) || (i === 0 && j === align.length - 1) || (i === align.length - 1 && j === 0)) return;
      for (let dy = -2; dy <= 2; dy++) for (let dx = -2; dx <= 2; dx++) set(ax + dx, ay + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1);
    }));
    const format = (mask) => {
      const d = (0 << 3) | mask; // level M
      let r = d;
      for (let i = 0; i < 10; i++) r = (r << 1) ^ ((r >>> 9) * 0x537);
      const b = ((d << 10) | r) ^ 0x5412;
      const bit = (i) => ((b >>> i) & 1) === 1;
      for (let i = 0; i <= 5; i++) set(8, i, bit(i));
      set(8, 7, bit(6)); set(8, 8, bit(7)); set(7, 8, bit(8));
      for (let i = 9; i < 15; i++) set(14 - i, 8, bit(i));
      for (let i = 0; i < 8; i++) set(size - 1 - i, 8, bit(i));
      for (let i = 8; i < 15; i++) set(8, size - 15 + i, bit(i));
      set(8, size - 8, true);
    };
    format(0);
    if (ver >= 7) {
      let r = ver;
      for (let i = 0; i < 12; i++) r = (r << 1) ^ ((r >>> 11) * 0x1f25);
      const b = (ver << 12) | r;
      for (let i = 0; i < 18; i++) {
        const dark = ((b >>> i) & 1) === 1;
        const a = size - 11 + (i % 3), c = Math.floor(i / 3);
        set(a, c, dark); set(c, a, dark);
      }
    }
    // Data, in the zigzag order.
    let i = 0;
    for (let right = size - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5;
      for (let vert = 0; vert < size; vert++) for (let j = 0; j < 2; j++) {
        const x = right - j;
        const y = ((right + 1) & 2) === 0 ? size - 1 - vert : vert;
        if (!fn[y][x] && i < words.length * 8) {
          mod[y][x] = ((words[i >>> 3] >>> (7 - (i & 7))) & 1) === 1;
          i++;
        }
      }
    }
    const masks = [
      (x, y) => (x + y) % 2 === 0, (x, y) => y % 2 === 0, (x) => x % 3 === 0, (x, y) => (x + y) % 3 === 0,
      (x, y) => (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0, (x, y) => ((x * y) % 2) + ((x * y) % 3) === 0,
      (x, y) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0, (x, y) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0,
    ];
    const apply = (m) => { for (let y = 0; y < size; y++) for (let x = 0; x < size; x++) if (!fn[y][x] && masks[m](x, y)) mod[y][x] = !mod[y][x]; };
    const penalty = () => {
      let p = 0, dark = 0;
      for (let a = 0; a < size; a++) {
        let runR = 1, runC = 1;
        for (let b = 1; b < size; b++) {
          if (mod[a][b] === mod[a][b - 1]) { runR++; if (runR === 5) p += 3; else if (runR > 5) p++; } else runR = 1;
          if (mod[b][a] === mod[b - 1][a]) { runC++; if (runC === 5) p += 3; else if (runC > 5) p++; } else runC = 1;
        }
      }
      for (let y = 0; y < size; y++) for (let x = 0; x < size; x++) {
        if (mod[y][x]) dark++;
        if (x < size - 1 && y < size - 1 && mod[y][x] === mod[y][x + 1] && mod[y][x] === mod[y + 1][x] && mod[y][x] === mod[y + 1][x + 1]) p += 3;
      }
      return p + Math.floor(Math.abs(dark * 20 - size * size * 10) / (size * size)) * 10;
    };
    let best = 0, bestP = Infinity;
    for (let m = 0; m < 8; m++) {
      apply(m); format(m);
      const p = penalty();
      if (p < bestP) { bestP = p; best = m; }
      apply(m);
    }
    apply(best); format(best);
    return mod;
  }
  function qrSvg(text) {
    const m = qrMatrix(text);
    if (!m) return null;
    const NS = "http://www.w3.org/2000/svg";
    const n = m.length + 8;
    const svg = document.createElementNS(NS, "svg");
    svg.setAttribute("viewBox", "0 0 " + n + " " + n);
    svg.setAttribute("width", String(n * 4));
    svg.setAttribute("height", String(n * 4));
    svg.setAttribute("role", "img");
    svg.setAttribute("aria-label", t("QR code of the address"));
    svg.setAttribute("shape-rendering", "crispEdges");
    const bg = document.createElementNS(NS, "rect");
    bg.setAttribute("width", String(n));
    bg.setAttribute("height", String(n));
    bg.setAttribute("fill", "#ffffff");
    const path = document.createElementNS(NS, "path");
    let d = "";
    m.forEach((row, y) => row.forEach((dark, x) => { if (dark) d += "M" + (x + 4) + " " + (y + 4) + "h1v1h-1z"; }));
    path.setAttribute("d", d);
    path.setAttribute("fill", "#000000");
    svg.append(bg, path);
    return svg;
  }
  window.QL_QR = qrMatrix; // for the page's tests

  // ---- start ---------------------------------------------------------------
  function viewFromHash() {
    const id = location.hash.replace(/^#/, "");
    return VIEWS.some((v) => v[0] === id) ? id : null;
  }
  window.addEventListener("hashchange", () => {
    const id = viewFromHash();
    if (id && S.me && $("#main")) go(id);
  });
  S.view = viewFromHash() || "share";
  start();
})();
