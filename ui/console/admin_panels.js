// Settings panels that act at once: API tokens, two-factor sign-in,
// administrators, audit trail.
import { auditLabel } from "./events.js";
import { S } from "./state.js";
import { act, api } from "../lib/api.js";
import { clear, h } from "../lib/dom.js";
import { fmtCount, timeEl } from "../lib/format.js";
import { field, secretBox } from "../lib/forms.js";
import { qrSvg } from "../lib/qr.js";
import { tableOf } from "../lib/tables.js";

function panelError(box, message) {
  box.appendChild(h("div", { class: "field-error", role: "alert", text: message }));
}

export function tokensPanel() {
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

export function mfaPanel() {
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

export function adminsPanel() {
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

// Audit records, the newest first, by their number in the trail whatever
// order they came in.
function newestFirst(entries) {
  return entries.slice().sort((x, y) => (Number(y.seq) || 0) - (Number(x.seq) || 0) ||
    String(y.time || "").localeCompare(String(x.time || "")));
}

export function auditPanel() {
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
    body.appendChild(tableOf([t("Time"), t("By"), t("Action"), t("Target"), t("Changes")], newestFirst(a.entries || []).map((e) =>
      h("tr", {}, h("td", { class: "nowrap" }, timeEl(e.time)), h("td", { text: e.actor + (e.remote ? " · " + e.remote : "") }),
        h("td", { title: e.action || "", text: auditLabel(e.action) }), h("td", { class: "details", title: e.target || "", text: e.target || "" }),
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

// The signed-in administrator's own password. The server keeps this
// session signed in with a new cookie; other sessions of the account end.
export function ownPasswordPanel() {
  const card = h("div", { class: "card", id: "own-password" }, h("h2", { text: t("Your password") }));
  const old = h("input", { type: "password", id: "own-old", autocomplete: "current-password" });
  const fresh = h("input", { type: "password", id: "own-new", autocomplete: "new-password", minlength: 8 });
  const again = h("input", { type: "password", id: "own-again", autocomplete: "new-password", minlength: 8 });
  const out = h("div", { id: "own-result", role: "status" });
  const say = (cls, text) => { clear(out); out.appendChild(h("div", { class: cls, text })); };
  const btn = h("button", { type: "submit", id: "own-change", text: t("Change password") });
  const form = h("form", { class: "stack", novalidate: true },
    h("div", { class: "grid" }, field(t("Current password"), old),
      field(t("New password"), fresh, t("At least 8 characters.")), field(t("New password again"), again)),
    h("div", {}, btn), out);
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    if (fresh.value.length < 8) return say("field-error", t("Use at least 8 characters."));
    if (fresh.value !== again.value) return say("field-error", t("The two new passwords differ."));
    btn.disabled = true;
    act(async () => {
      await api("POST", "/api/me/password", { old_password: old.value, new_password: fresh.value });
      old.value = fresh.value = again.value = "";
      btn.disabled = false;
      say("notice ok", t("Password changed. Other sessions of this account have ended."));
    }, (m) => {
      btn.disabled = false;
      say("field-error", m);
    });
  });
  card.appendChild(form);
  return card;
}
