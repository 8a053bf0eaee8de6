// Accounts view: the accounts as a list with one open for editing, and
// directory sign-in.
import { VIEW_DRAW, VIEW_LIVE, drawSaveBar, drawView, markDirty } from "./shell.js";
import { PERMS, PRESETS, S, isAdmin, same } from "./state.js";
import { fillUsage, loadUsage } from "./usage.js";
import { SignedOut, act, api } from "../lib/api.js";
import { fmtBytes, fmtCount, fmtFull, fmtTime } from "../lib/format.js";
import { tableOf } from "../lib/tables.js";
import { confirmDialog } from "../lib/dialog.js";
import { append, clear, h } from "../lib/dom.js";
import { bindsTo, bound, check, copyButton, field, generatePassword, problemLine, problemsOf } from "../lib/forms.js";
import { looksPrivate } from "./problems.js";

function presetOf(perms) {
  const set = [...(perms || [])].sort().join(",");
  for (const [label, p] of PRESETS) if ([...p].sort().join(",") === set) return label;
  return "custom";
}

// The open account: the object itself, and its name to find it again once
// a save or discard has replaced the draft's objects.
function openAccount() {
  const users = S.config.users;
  if (S.accOpen && !users.includes(S.accOpen)) S.accOpen = users.find((u) => u.username === S.accOpenName) || null;
  // A save's problems are next to their fields: an account that has some is
  // opened when the open one has none.
  const troubled = (u) => ["", "username", "password", "home", "public_keys", "quota_bytes", "quota_files",
    "upload_limit_kib_s", "download_limit_kib_s", "permissions", "disabled", "expires"].some((k) => problemsOf(u, k).length);
  if (!(S.accOpen && troubled(S.accOpen))) {
    const bad = users.find(troubled);
    if (bad) S.accOpen = bad;
  }
  return S.accOpen;
}

function setOpen(u) {
  S.accOpen = u;
  S.accOpenName = u ? u.username : "";
}

function matchesSearch(u, needle) {
  if (!needle) return true;
  return [u.username, u.home === undefined ? u.username : u.home].some((x) => String(x || "").toLowerCase().includes(needle));
}

VIEW_DRAW.accounts = (view) => {
  const ro = !isAdmin();
  const open = openAccount();
  const list = h("div", { class: "stack", id: "acc-list" });
  const search = h("input", { type: "text", id: "acc-search", placeholder: t("Find by name or folder"), "aria-label": t("Find by name or folder"),
    value: S.accSearch || "", autocomplete: "off", spellcheck: "false" });
  search.addEventListener("input", () => { S.accSearch = search.value; filterRows(); });
  const add = ro ? null : h("button", { type: "button", id: "add-account", class: "primary", text: t("Add account"), onclick: () => {
    let n = S.config.users.length + 1;
    while (S.config.users.some((u) => u.username === "user" + n)) n++;
    const u = { username: "user" + n, home: ".", permissions: ["read", "list"] };
    S.config.users.push(u);
    setOpen(u);
    S.accSearch = "";
    markDirty();
    drawView();
    const input = document.querySelector("#acc-list .account .acc-name");
    if (input) {
      input.scrollIntoView({ block: "center" });
      input.select();
    }
  } });
  if (S.config.users.length) {
    const rows = S.config.users.map((u) => accountRow(u, u === open));
    list.appendChild(h("div", { class: "toolbar" }, search, h("span", { class: "spacer" }), h("span", { class: "muted small", id: "acc-count" }), add));
    list.appendChild(h("div", { class: "card flush", id: "acc-table" },
      tableOf([t("Name"), t("State"), t("Folder"), t("Can"), t("Storage used"), t("Last sign-in")], rows, ""),
      h("div", { class: "empty", id: "acc-none", hidden: true, text: t("No account matches the search.") })));
    if (open) list.appendChild(accountCard(open, S.config.users.indexOf(open)));
    else list.appendChild(h("p", { class: "small muted", id: "acc-pick", text: t("Choose an account to change it.") }));
  } else {
    list.appendChild(h("div", { class: "card empty", text: t("No accounts yet. Add one, or start sharing to create one.") }));
    if (add) list.appendChild(h("div", {}, add));
  }
  view.appendChild(list);
  view.appendChild(ldapPanel());
  view.appendChild(h("div", { id: "savebar-host" }));
  drawSaveBar();
  filterRows();
  fillLastSignIn();
  loadUsage();
  loadSessions();
};

VIEW_LIVE.accounts = () => {
  fillLastSignIn();
  if (Date.now() - (S.accSessionsAt || 0) > 5000) loadSessions();
};

function filterRows() {
  const needle = (S.accSearch || "").trim().toLowerCase();
  let shown = 0;
  for (const tr of document.querySelectorAll("#acc-table tr.acc-row")) {
    const on = matchesSearch(tr.account, needle);
    tr.hidden = !on;
    if (on) shown++;
  }
  const none = document.getElementById("acc-none");
  if (none) none.hidden = shown > 0;
  const count = document.getElementById("acc-count");
  const all = S.config.users.length;
  if (count) count.textContent = needle ? t("{shown} of {total}", { shown: fmtCount(shown), total: fmtCount(all) })
    : all === 1 ? t("1 account") : t("{n} accounts", { n: fmtCount(all) });
}

// Rights in short words, in the order of the four boxes.
function rightsText(perms) {
  const set = new Set(perms || []);
  const words = PERMS.filter(([p]) => set.has(p)).map(([, label]) => t(label));
  return words.length ? words.join(", ") : t("Nothing");
}

function homeText(u) {
  if (u.home === undefined) return u.username;
  if (u.home === "." || u.home === "" || u.home === "/") return t("Whole folder");
  return u.home;
}

// The account's state: turned off or expired by its settings, else whether
// someone is signed in with it now.
function stateOf(u) {
  if (u.disabled) return ["bad", t("Turned off")];
  if (u.expires) {
    const d = new Date(u.expires);
    if (!isNaN(d.getTime()) && d.getTime() <= Date.now()) return ["warn", t("Expired")];
  }
  const n = (S.accSessions || []).filter((x) => x.user === u.username || x.username === u.username).length;
  if (n) return ["ok", n === 1 ? t("Signed in now") : t("Signed in now ({n})", { n: fmtCount(n) })];
  return ["", t("Not signed in")];
}

function accountRow(u, isOpen) {
  const name = h("span", { class: "acc-row-name", text: u.username || t("New account") });
  const badge = !S.savedNames.has(u.username) ? h("span", { class: "badge accent", text: t("New") })
    : !same(S.savedCopies.get(u.username), u) || u.password ? h("span", { class: "badge warn", text: t("Changed") }) : null;
  const [cls, word] = stateOf(u);
  const home = homeText(u);
  const tr = h("tr", { class: "acc-row" + (isOpen ? " open" : ""), "data-name": u.username, tabindex: 0, "aria-expanded": isOpen ? "true" : "false" },
    h("td", { class: "nowrap" }, name, badge ? " " : null, badge),
    h("td", { class: "nowrap acc-state" }, h("span", { class: "dot " + cls, text: word })),
    h("td", { class: "path" + (home === u.home || u.home === undefined ? " mono" : ""), title: home, text: home }),
    h("td", { class: "nowrap", text: rightsText(u.permissions) }),
    h("td", { class: "acc-use usage-cell", "data-user": u.username }),
    h("td", { class: "nowrap num acc-last", "data-user": u.username, text: "—" }));
  tr.account = u;
  const toggle = () => {
    setOpen(isOpen ? null : u);
    drawView();
    if (!isOpen) {
      const card = document.querySelector("#acc-list .account");
      if (card) card.scrollIntoView({ block: "nearest" });
    }
  };
  tr.addEventListener("click", toggle);
  tr.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      toggle();
    }
  });
  return tr;
}

// The newest sign-in of each account among the events the page keeps.
function fillLastSignIn() {
  const last = new Map();
  for (let i = S.logs.length - 1; i >= 0; i--) {
    const e = S.logs[i];
    if (e.event !== "login" || !e.attrs || e.attrs.user === undefined) continue;
    const name = String(e.attrs.user);
    if (!last.has(name)) last.set(name, e.time);
  }
  for (const td of document.querySelectorAll("#acc-table td.acc-last")) {
    const when = last.get(td.dataset.user);
    const text = when ? fmtTime(when) : "—";
    if (td.textContent !== text) td.textContent = text;
    td.title = when ? fmtFull(when) : t("No sign-in among the recent events");
  }
}

async function loadSessions() {
  S.accSessionsAt = Date.now();
  try {
    const d = await api("GET", "/api/dashboard");
    S.accSessions = d.sessions || [];
  } catch (e) {
    if (e instanceof SignedOut) return;
    return;
  }
  for (const tr of document.querySelectorAll("#acc-table tr.acc-row")) {
    const [cls, word] = stateOf(tr.account);
    const dot = tr.querySelector(".acc-state .dot");
    if (dot && (dot.textContent !== word || dot.className !== "dot " + cls)) {
      dot.className = "dot " + cls;
      dot.textContent = word;
    }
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
  const card = h("div", { class: "card account", "aria-label": u.username });
  const heading = h("h2", { class: "name", text: u.username || t("New account") });
  const badge = h("span", {});
  const refreshBadge = () => { clear(badge); append(badge, [accountBadge(u)]); };
  const edited = () => { markDirty(); refreshBadge(); };
  const name = h("input", { type: "text", class: "acc-name", value: u.username, disabled: ro, autocomplete: "off", spellcheck: "false" });
  const pw = h("input", { type: S.revealed.has(u) ? "text" : "password", class: "mono acc-password", value: u.password || "", disabled: ro,
    autocomplete: "new-password", placeholder: S.savedNames.has(u.username) ? t("unchanged") : t("required") });
  const pwNote = h("span", { class: "small muted", text: S.generated.has(u) ? t("Copy it now: it can't be shown after saving.") : "" });
  bindsTo(name, u, "username");
  bindsTo(pw, u, "password");
  name.addEventListener("input", () => {
    u.username = name.value;
    S.accOpenName = u.username;
    heading.textContent = u.username || t("New account");
    const row = document.querySelector("#acc-table tr.acc-row.open .acc-row-name");
    if (row) row.textContent = u.username || t("New account");
    edited();
  });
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
  // Said at once: the private half of a key pasted here must not be saved.
  const privateText = t("This is a private key; paste the .pub line.");
  const keysNote = h("span", { class: "field-error", role: "alert", hidden: true });
  const checkKeys = () => {
    const say = looksPrivate(keys.value) && !problemsOf(u, "public_keys").includes(privateText);
    keysNote.textContent = say ? privateText : "";
    keysNote.hidden = !say;
  };
  keys.addEventListener("input", () => {
    u.public_keys = keys.value.split("\n").map((s) => s.trim()).filter(Boolean);
    if (!u.public_keys.length) delete u.public_keys;
    refreshBadge();
    checkKeys();
  });
  checkKeys();
  const home = h("input", { type: "text", class: "mono", disabled: ro, value: u.home === "." ? "" : u.home === undefined ? "" : u.home,
    placeholder: u.home === undefined && S.savedNames.has(u.username) ? u.username : t("the whole shared folder") });
  bindsTo(home, u, "home");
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
  bindsTo(quotaMB, u, "quota_bytes");
  quotaMB.addEventListener("input", () => {
    if (quotaMB.value.trim() === "") delete u.quota_bytes;
    else u.quota_bytes = Math.round(Number(quotaMB.value) * MB);
    edited();
  });
  const quotaFiles = bound(u, "quota_files", "int", { min: 0, placeholder: t("default") });
  quotaFiles.addEventListener("input", refreshBadge);
  const usage = h("div", { class: "usage", "data-user": u.username });
  fillUsage(usage, u.username);
  const off = bound(u, "disabled", "bool", { class: "acc-disabled" });
  off.addEventListener("change", refreshBadge);
  const expires = h("input", { type: "date", class: "acc-expires", disabled: ro, value: localDay(u.expires) });
  bindsTo(expires, u, "expires");
  expires.addEventListener("change", () => {
    const end = endOfDay(expires.value);
    if (end) u.expires = end;
    else delete u.expires;
    edited();
  });
  refreshBadge();
  card.append(
    h("div", { class: "item-head" }, heading, badge, h("span", { class: "spacer" }),
      ro ? null : h("button", { type: "button", class: "danger small", text: t("Remove"), onclick: () => removeAccount(u, i) }),
      h("button", { type: "button", class: "small acc-close", text: t("Close"), title: t("Unsaved changes stay until you save or discard them."),
        onclick: () => { setOpen(null); drawView(); } })),
    stateLine(u) || "",
    h("div", { class: "grid two" },
      field(t("User name"), name),
      h("label", { class: "field" }, h("span", { text: t("Password") }),
        h("div", { class: "row" }, h("div", { class: "spacer" }, pw), gen, copyButton(() => pw.value)), pwNote, problemLine(pw)),
      field(t("Can"), h("div", { class: "stack" }, can, boxes)),
      field(t("Only this subfolder"), home, u.home === undefined && S.savedNames.has(u.username)
        ? t("Not set: the folder {name} inside the shared folder. Emptied: the whole shared folder.", { name: u.username })
        : t("Empty: the whole shared folder."))),
    h("div", { class: "grid two storage" },
      h("div", { class: "grid two" }, field(t("Storage quota (MB)"), quotaMB, quotaHint("quota_bytes")), field(t("Most files"), quotaFiles, quotaHint("quota_files"))),
      h("div", { class: "field" }, h("span", { text: t("Storage used") }), usage)),
    h("div", { class: "grid two acc-access" },
      h("div", { class: "field" }, h("span", { text: t("Sign-in") }), check(t("Turned off"), off),
        h("span", { class: "small muted", text: t("A turned-off account keeps its settings but can't sign in.") }), problemLine(off)),
      field(t("Expires"), expires, t("Empty: never. The account stops at the end of that day, by this computer's clock."))),
    h("details", { class: "more", open: (u.public_keys && u.public_keys.length) || problemsOf(u, "public_keys").length ? true : null },
      h("summary", { text: t("SSH public keys") }),
      field(t("One key per line"), keys), keysNote),
    // Bandwidth limits, shared by all the account's connections.
    h("details", { class: "more bandwidth", open: u.upload_limit_kib_s || u.download_limit_kib_s ? true : null },
      h("summary", { text: t("Bandwidth") }),
      h("div", { class: "grid two" },
        field(t("Upload limit (KiB/s)"), bound(u, "upload_limit_kib_s", "int", { min: 0, name: "upload_limit_kib_s" }), limitHint("upload_limit_kib_s")),
        field(t("Download limit (KiB/s)"), bound(u, "download_limit_kib_s", "int", { min: 0, name: "download_limit_kib_s" }), limitHint("download_limit_kib_s")))));
  return card;
}

// The day of an expiry as the date field shows it, in local time.
function localDay(when) {
  if (!when) return "";
  const d = new Date(when);
  if (isNaN(d.getTime())) return "";
  const pad = (n) => String(n).padStart(2, "0");
  return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate());
}

// The last second of a local day ("2027-03-01"), as the time the settings
// carry, with its offset from UTC so the server reads the same instant.
function endOfDay(day) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day || "");
  if (!m) return "";
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 23, 59, 59);
  if (isNaN(d.getTime())) return "";
  const pad = (n) => String(Math.floor(Math.abs(n))).padStart(2, "0");
  const off = -d.getTimezoneOffset();
  const zone = off === 0 ? "Z" : (off > 0 ? "+" : "-") + pad(off / 60) + ":" + pad(off % 60);
  return day + "T23:59:59" + zone;
}

// What an empty field gives: the Security page's default for every account.
function quotaHint(key) {
  const v = (S.config.security || {})[key] || 0;
  if (!v) return t("Empty: no quota");
  return key === "quota_bytes" ? t("Empty: the default, {value}", { value: fmtBytes(v) })
    : t("Empty: the default, {value}", { value: t("{n} files", { n: fmtCount(v) }) });
}

function limitHint(key) {
  const v = (S.config.security || {})[key] || 0;
  return v ? t("Empty or 0: the default, {value}", { value: fmtCount(v) + " KiB/s" }) : t("Empty or 0: no limit");
}

// Turned off and expiry, when the settings carry them.
function stateLine(u) {
  if (!u.disabled && !u.expires) return null;
  const bits = [];
  if (u.disabled) bits.push(t("This account is turned off: it can't sign in."));
  if (u.expires) bits.push(t("Expires: {when}", { when: fmtFull(u.expires) || String(u.expires) }));
  return h("p", { class: "small muted acc-state-line", text: bits.join(" ") });
}

function removeAccount(u, i) {
  confirmDialog(t("Remove the account?"), t("{name} can no longer sign in once you save. The files stay in the shared folder.", { name: u.username || "?" }),
    t("Remove"), () => {
      S.config.users.splice(i, 1);
      if (S.accOpen === u) setOpen(null);
      markDirty();
      drawView();
    });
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
