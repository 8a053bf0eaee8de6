// Settings view: language, log, webhooks, mail, cluster, central settings,
// event commands.
import { adminsPanel, auditPanel, mfaPanel, ownPasswordPanel, tokensPanel } from "./admin_panels.js";
import { VIEW_DRAW, drawSaveBar, drawShell, drawView, markDirty, save } from "./shell.js";
import { S, isAdmin } from "./state.js";
import { act, api } from "../lib/api.js";
import { $, clear, h } from "../lib/dom.js";
import { timeEl } from "../lib/format.js";
import { bound, check, field } from "../lib/forms.js";
import { notify } from "../lib/notices.js";
import { tableOf } from "../lib/tables.js";

VIEW_DRAW.settings = (view) => {
  view.append(languagePanel(), logPanel(), hooksPanel(), emailPanel(), clusterPanel(), centralPanel(), commandsPanel());
  if (isAdmin()) view.append(tokensPanel());
  view.append(ownPasswordPanel(), mfaPanel());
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
