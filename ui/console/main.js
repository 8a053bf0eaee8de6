// The console's entry: sign-in, polling, and the views it is made of.
import "./share.js";
import "./overview.js";
import "./dashboard.js";
import "./servers.js";
import "./accounts.js";
import "./shares.js";
import "./security.js";
import "./activity.js";
import "./settings.js";
import { drawShell, go, leaveViews, loadConfig, markDirty, shellHooks, updateLive } from "./shell.js";
import { KEEP, POLL_MS, S, VIEWS, isAdmin } from "./state.js";
import { SignedOut, api, session } from "../lib/api.js";
import { formHooks } from "../lib/forms.js";
import { clearNotices } from "../lib/notices.js";
import { $, clear, h } from "../lib/dom.js";

function stopPolling() {
  S.polling = false;
  clearInterval(S.timer);
  S.timer = 0;
  leaveViews();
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
  session.tag = "";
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
  clearNotices();
  drawShell();
  await tick();
  S.polling = true;
  clearInterval(S.timer);
  S.timer = setInterval(tick, POLL_MS);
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

function viewFromHash() {
  const id = location.hash.replace(/^#/, "");
  return VIEWS.some((v) => v[0] === id) ? id : null;
}

window.addEventListener("hashchange", () => {
  const id = viewFromHash();
  if (id && S.me && $("#main")) go(id);
});

// Why the server ended the session, in words, when it says.
function endedBecause(reason) {
  return {
    expired: t("Your session expired. Sign in again."),
    password_changed: t("Your session ended because the password was changed. Sign in with the new password."),
    role_changed: t("Your session ended because your role was changed. Sign in again."),
    removed: t("Your session ended because your administrator account was removed."),
  }[reason] || "";
}

session.onSignedOut = (reason) => showSignIn(endedBecause(reason) || (S.polling ? t("Your session ended. Sign in again.") : ""));
shellHooks.signOut = signOut;
formHooks.readOnly = () => !isAdmin();
formHooks.edited = markDirty;
S.view = viewFromHash() || "share";
start();
