// Accounts view: one card per account, and directory sign-in.
import { VIEW_DRAW, drawSaveBar, drawView, markDirty } from "./shell.js";
import { PERMS, PRESETS, S, isAdmin, same } from "./state.js";
import { fillUsage, loadUsage } from "./usage.js";
import { act, api } from "../lib/api.js";
import { confirmDialog } from "../lib/dialog.js";
import { append, clear, h } from "../lib/dom.js";
import { bindsTo, bound, check, copyButton, field, generatePassword, problemLine, problemsOf } from "../lib/forms.js";
import { looksPrivate } from "./problems.js";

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
  bindsTo(name, u, "username");
  bindsTo(pw, u, "password");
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
  refreshBadge();
  card.append(
    h("div", { class: "item-head" }, h("span", { class: "name", text: u.username || t("New account") }), badge, h("span", { class: "spacer" }),
      ro ? null : h("button", { type: "button", class: "danger small", text: t("Remove"), onclick: () => removeAccount(u, i) })),
    h("div", { class: "grid two" },
      field(t("User name"), name),
      h("label", { class: "field" }, h("span", { text: t("Password") }),
        h("div", { class: "row" }, h("div", { class: "spacer" }, pw), gen, copyButton(() => pw.value)), pwNote, problemLine(pw)),
      field(t("Can"), h("div", { class: "stack" }, can, boxes)),
      field(t("Only this subfolder"), home, t("Empty: the whole shared folder."))),
    h("div", { class: "grid two storage" },
      h("div", { class: "grid two" }, field(t("Storage quota (MB)"), quotaMB), field(t("Most files"), quotaFiles)),
      h("div", { class: "field" }, h("span", { text: t("Storage used") }), usage)),
    h("details", { class: "more", open: (u.public_keys && u.public_keys.length) || problemsOf(u, "public_keys").length ? true : null },
      h("summary", { text: t("SSH public keys") }),
      field(t("One key per line"), keys), keysNote),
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
