// The file client: an account's folders, uploads, links and password; and,
// under /s/{id}, the reduced page of one link. Every value from the server
// goes on the page as text.
import { makeApi, putFile, q, ApiError } from "/api.js";
import { t, LANGUAGES, lang, setLang, fmtBytes, fmtTime, fmtDate } from "/i18n.js";

const app = document.getElementById("app");
const linkMatch = location.pathname.match(/^\/s\/([0-9a-f]{32})\/?$/);
const LINK = linkMatch ? linkMatch[1] : null;
const api = makeApi(LINK ? "/s/" + LINK + "/api" : "/api");

// h("tag", {attrs}, children...): text only through `text` or string children.
function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === "text") el.textContent = v;
    else if (k === "class") el.className = v;
    else if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else el.setAttribute(k, v === true ? "" : v);
  }
  for (const kid of kids.flat()) {
    if (kid === null || kid === undefined || kid === false) continue;
    el.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  }
  return el;
}

const S = { me: null, view: "files", path: "/", entries: [], sort: "name", desc: false, selected: new Set(),
  notice: null, uploads: [], link: null };

function notice(kind, text) {
  S.notice = { kind, text };
  renderNotice();
}
function failed(e) {
  notice("danger", e instanceof ApiError || e instanceof Error ? t(e.message) : String(e));
}

function langPicker() {
  const sel = h("select", { class: "lang", "aria-label": t("Language"),
    onchange: () => { setLang(sel.value); render(); } });
  for (const l of LANGUAGES) sel.append(h("option", { value: l.code, selected: l.code === lang(), text: l.name }));
  return sel;
}

function joinPath(dir, name) { return (dir === "/" ? "" : dir) + "/" + name; }

// ---- sign-in ----------------------------------------------------------------

function renderSignIn(message) {
  const user = h("input", { type: "text", name: "user", autocomplete: "username", required: true });
  const pw = h("input", { type: "password", name: "password", autocomplete: "current-password", required: true });
  const err = h("div", { class: "notice danger", role: "alert", hidden: !message, text: message || "" });
  const form = h("form", { onsubmit: async (ev) => {
    ev.preventDefault();
    try {
      S.me = await api.post("/signin", { user: user.value, password: pw.value });
      S.path = "/";
      await openFolder("/");
    } catch (e) {
      err.hidden = false;
      err.textContent = t(e.message);
    }
  } },
  h("label", {}, t("User name"), user),
  h("label", {}, t("Password"), pw),
  h("button", { type: "submit", class: "primary", text: t("Sign in") }));
  app.replaceChildren(h("div", { class: "signin card" },
    h("h1", { text: t("Your files") }), err, form, h("div", {}, langPicker())));
  user.focus();
}

// ---- frame ------------------------------------------------------------------

function quotaBar() {
  const me = S.me;
  if (!me || !me.quota_bytes) return null;
  const share = Math.min(1, me.used_bytes / me.quota_bytes);
  const fill = h("span");
  fill.style.width = (share * 100).toFixed(1) + "%";
  return h("div", { class: "quota", title: t("Storage used") },
    h("span", { text: t("{used} of {quota}", { used: fmtBytes(me.used_bytes), quota: fmtBytes(me.quota_bytes) }) }),
    h("div", { class: "bar" + (share >= 0.95 ? " full" : "") }, fill));
}

function frame(...content) {
  const tab = (id, label) => h("button", { type: "button", "aria-current": S.view === id ? "page" : null,
    text: label, onclick: () => { S.view = id; render(); } });
  const top = h("header", { class: "top" },
    h("span", { class: "brand", text: t("Files") }),
    LINK ? null : h("nav", {}, tab("files", t("Files")), tab("links", t("Links")), tab("password", t("Password"))),
    h("span", { class: "spacer" }),
    LINK ? null : quotaBar(),
    langPicker(),
    LINK ? null : h("span", { class: "muted hide-narrow", text: S.me.user }),
    LINK ? null : h("button", { type: "button", text: t("Sign out"), onclick: async () => {
      try { await api.post("/signout"); } catch (e) { /* signed out either way */ }
      S.me = null;
      renderSignIn();
    } }));
  app.replaceChildren(top, h("main", {}, h("div", { id: "notice" }), ...content));
  renderNotice();
}

function renderNotice() {
  const box = document.getElementById("notice");
  if (!box) return;
  box.replaceChildren();
  if (!S.notice) return;
  box.append(h("div", { class: "notice " + S.notice.kind, role: "status" },
    h("span", { text: S.notice.text }), h("span", { class: "spacer" }),
    h("button", { type: "button", class: "small", text: t("Dismiss"), onclick: () => { S.notice = null; renderNotice(); } })));
}

// ---- folders ----------------------------------------------------------------

async function openFolder(path) {
  const entries = [];
  let offset = 0;
  for (;;) {
    const page = await api.get("/files?path=" + q(path) + "&offset=" + offset);
    entries.push(...page.entries);
    if (page.next === undefined) break;
    offset = page.next;
  }
  S.path = path;
  S.entries = entries;
  S.selected.clear();
  render();
}

async function refreshMe() {
  if (LINK) return;
  try { S.me = await api.get("/me"); } catch (e) { /* keep the old figures */ }
}

function sorted() {
  const list = [...S.entries];
  const k = S.sort;
  list.sort((a, b) => (b.dir - a.dir) ||
    (k === "name" ? a.name.localeCompare(b.name, lang()) : k === "size" ? a.size - b.size : a.mtime - b.mtime) *
      (S.desc ? -1 : 1));
  return list;
}

function crumbs() {
  const parts = S.path.split("/").filter(Boolean);
  const out = [h("button", { type: "button", class: "link", text: LINK ? (S.link && S.link.name) || t("Shared folder") : t("Home"),
    onclick: () => openFolder("/").catch(failed) })];
  let acc = "";
  for (const p of parts) {
    acc += "/" + p;
    const target = acc;
    out.push(h("span", { class: "sep", text: "/" }),
      h("button", { type: "button", class: "link", text: p, onclick: () => openFolder(target).catch(failed) }));
  }
  return h("nav", { class: "crumbs", "aria-label": t("Folder") }, out);
}

function fileUrl(path, download) {
  return api.url("/file?path=" + q(path) + (download ? "&download=1" : ""));
}

function zipUrl(paths) {
  return api.url("/zip?" + paths.map((p) => "path=" + q(p)).join("&"));
}

function renderFiles() {
  const canWrite = LINK ? false : S.me.perms.includes("write");
  const canDelete = LINK ? false : S.me.perms.includes("delete");
  const sortHead = (key, label, cls) => h("th", { class: cls, "aria-sort": S.sort === key ? (S.desc ? "descending" : "ascending") : null },
    h("button", { type: "button", text: label + (S.sort === key ? (S.desc ? " ↓" : " ↑") : ""),
      onclick: () => { S.desc = S.sort === key ? !S.desc : false; S.sort = key; render(); } }));
  const all = h("input", { type: "checkbox", "aria-label": t("Select all"), checked: S.entries.length > 0 && S.selected.size === S.entries.length,
    onchange: () => { if (all.checked) S.entries.forEach((e) => S.selected.add(e.name)); else S.selected.clear(); render(); } });
  const rows = sorted().map((e) => {
    const path = joinPath(S.path, e.name);
    const box = h("input", { type: "checkbox", "aria-label": t("Select {name}", { name: e.name }), checked: S.selected.has(e.name),
      onchange: () => { if (box.checked) S.selected.add(e.name); else S.selected.delete(e.name); render(); } });
    const name = e.dir
      ? h("button", { type: "button", class: "link", text: e.name + "/", title: e.name, onclick: () => openFolder(path).catch(failed) })
      : h("a", { href: fileUrl(path, true), text: e.name, title: e.name, download: e.name });
    const actions = h("td", { class: "actions" },
      e.dir ? h("a", { class: "button small", href: zipUrl([path]), text: t("Download") }) : null,
      LINK ? null : h("button", { type: "button", class: "small", text: t("Share"), onclick: () => shareDialog(path) }),
      canWrite ? h("button", { type: "button", class: "small", text: t("Rename"), onclick: () => renameDialog(e) }) : null,
      canDelete ? h("button", { type: "button", class: "small danger", text: t("Delete"), onclick: () => deleteDialog([e]) }) : null);
    return h("tr", {}, h("td", {}, box), h("td", { class: "name" }, name),
      h("td", { class: "num", text: e.dir ? "" : fmtBytes(e.size) }),
      h("td", { class: "num hide-narrow", text: fmtTime(e.mtime) }), actions);
  });
  const table = h("table", {},
    h("thead", {}, h("tr", {}, h("th", {}, all), sortHead("name", t("Name")), sortHead("size", t("Size"), "num"),
      sortHead("mtime", t("Modified"), "num hide-narrow"), h("th", { class: "actions" }))),
    h("tbody", {}, rows));
  const wrap = h("div", { class: "table-wrap" }, table,
    S.entries.length ? null : h("div", { class: "empty", text: canWrite ? t("This folder is empty. Drop files here or upload some.") : t("This folder is empty.") }));
  if (canWrite) {
    wrap.addEventListener("dragover", (ev) => { ev.preventDefault(); wrap.classList.add("drop"); });
    wrap.addEventListener("dragleave", () => wrap.classList.remove("drop"));
    wrap.addEventListener("drop", (ev) => {
      ev.preventDefault();
      wrap.classList.remove("drop");
      dropped(ev.dataTransfer).catch(failed);
    });
  }
  const picked = (input) => { uploadAll([...input.files].map((f) => ({ file: f, rel: f.webkitRelativePath || f.name }))); input.value = ""; };
  const files = h("input", { type: "file", multiple: true, hidden: true, id: "pick-files", onchange: () => picked(files) });
  const folder = h("input", { type: "file", multiple: true, hidden: true, webkitdirectory: true, onchange: () => picked(folder) });
  const chosen = [...S.selected].map((n) => joinPath(S.path, n));
  const toolbar = h("div", { class: "toolbar" },
    canWrite ? h("button", { type: "button", class: "primary", text: t("Upload files"), onclick: () => files.click() }) : null,
    canWrite ? h("button", { type: "button", text: t("Upload folder"), onclick: () => folder.click() }) : null,
    canWrite ? h("button", { type: "button", text: t("New folder"), onclick: newFolderDialog }) : null,
    h("a", { class: "button", href: chosen.length ? zipUrl(chosen) : zipUrl([S.path]),
      text: chosen.length ? t("Download {n} as zip", { n: chosen.length }) : t("Download folder as zip") }),
    canDelete && chosen.length ? h("button", { type: "button", class: "danger", text: t("Delete {n}", { n: chosen.length }),
      onclick: () => deleteDialog(S.entries.filter((e) => S.selected.has(e.name))) }) : null,
    files, folder);
  frame(h("div", { class: "card" }, h("div", { class: "toolbar" }, crumbs())), toolbar, uploadsView(), wrap);
}

// ---- uploads ----------------------------------------------------------------

function uploadsView() {
  if (!S.uploads.length) return null;
  const total = S.uploads.reduce((a, u) => a + u.size, 0);
  const done = S.uploads.reduce((a, u) => a + u.done, 0);
  const bar = (v, of) => { const s = h("span"); s.style.width = (of ? (v / of) * 100 : 100).toFixed(1) + "%"; return h("div", { class: "bar" }, s); };
  return h("div", { class: "card uploads", id: "uploads" },
    h("div", { class: "upload" }, h("strong", { text: t("Uploading {n} files", { n: S.uploads.length }) }),
      h("span", { class: "num muted", text: fmtBytes(done) + " / " + fmtBytes(total) }), bar(done, total)),
    S.uploads.map((u) => h("div", { class: "upload" }, h("span", { class: "mono", text: u.rel }),
      h("span", { class: "muted", text: u.error ? t(u.error) : u.finished ? t("Done") : Math.floor(u.size ? (u.done / u.size) * 100 : 100) + " %" }),
      bar(u.done, u.size))));
}

function redrawUploads() {
  const old = document.getElementById("uploads");
  const next = uploadsView();
  if (old && next) old.replaceWith(next);
  else if (!old) render();
}

async function ensureFolders(rels) {
  const made = new Set();
  for (const rel of rels) {
    const parts = rel.split("/").slice(0, -1);
    let acc = S.path;
    for (const p of parts) {
      acc = joinPath(acc, p);
      if (made.has(acc)) continue;
      made.add(acc);
      try { await api.post("/mkdir?path=" + q(acc)); } catch (e) { if (e.status !== 409) throw e; }
    }
  }
}

async function uploadAll(items) {
  if (!items.length) return;
  const base = S.path;
  if (!LINK) await ensureFolders(items.map((i) => i.rel));
  const jobs = items.map((i) => ({ rel: i.rel, file: i.file, size: i.file.size, done: 0, finished: false, error: null }));
  S.uploads = S.uploads.filter((u) => !u.finished && !u.error).concat(jobs);
  render();
  const next = async () => {
    for (;;) {
      const job = jobs.find((j) => !j.started);
      if (!job) return;
      job.started = true;
      const path = LINK ? "/" + job.rel.split("/").pop() : joinPath(base, job.rel);
      try {
        await putFile(api.url("/file?path=" + q(path)), job.file, {
          sizeUrl: LINK ? null : fileUrl(path, false),
          onProgress: (d) => { job.done = d; redrawUploads(); },
        });
        job.finished = true;
      } catch (e) {
        job.error = e.message;
      }
      redrawUploads();
    }
  };
  await Promise.all([next(), next(), next()]);
  const bad = jobs.filter((j) => j.error).length;
  if (bad) notice("danger", t("{n} files could not be uploaded.", { n: bad }));
  else notice("success", t("{n} files uploaded.", { n: jobs.length }));
  if (!LINK) {
    await refreshMe();
    if (S.path === base) await openFolder(base).catch(failed);
  } else {
    render();
  }
}

// Files dropped on the page, folders included (walked through the entries API).
async function dropped(dt) {
  const out = [];
  const walk = async (entry, prefix) => {
    if (entry.isFile) {
      const file = await new Promise((res, rej) => entry.file(res, rej));
      out.push({ file, rel: prefix + file.name });
    } else if (entry.isDirectory) {
      const reader = entry.createReader();
      for (;;) {
        const batch = await new Promise((res, rej) => reader.readEntries(res, rej));
        if (!batch.length) break;
        for (const e of batch) await walk(e, prefix + entry.name + "/");
      }
    }
  };
  const entries = [...dt.items].map((i) => i.webkitGetAsEntry && i.webkitGetAsEntry()).filter(Boolean);
  if (entries.length) for (const e of entries) await walk(e, "");
  else for (const f of dt.files) out.push({ file: f, rel: f.name });
  await uploadAll(out);
}

// ---- dialogs ----------------------------------------------------------------

function dialog(title, body, actions) {
  const d = h("dialog", { "aria-label": title });
  const close = () => { d.close(); d.remove(); };
  const form = h("form", { method: "dialog", onsubmit: (ev) => ev.preventDefault() },
    h("h1", { text: title }), body,
    h("div", { class: "actions" }, h("button", { type: "button", text: t("Cancel"), onclick: close }), actions(close)));
  d.append(form);
  d.addEventListener("close", () => d.remove());
  document.body.append(d);
  d.showModal();
  return d;
}

function newFolderDialog() {
  const name = h("input", { type: "text", required: true });
  const err = h("div", { class: "notice danger", hidden: true });
  dialog(t("New folder"), [h("label", {}, t("Name"), name), err], (close) =>
    h("button", { type: "submit", class: "primary", text: t("Create"), onclick: async () => {
      if (!name.value || name.value.includes("/")) return;
      try {
        await api.post("/mkdir?path=" + q(joinPath(S.path, name.value)));
        close();
        await openFolder(S.path);
      } catch (e) { err.hidden = false; err.textContent = t(e.message); }
    } }));
}

function renameDialog(e) {
  const name = h("input", { type: "text", value: e.name, required: true });
  const err = h("div", { class: "notice danger", hidden: true });
  dialog(t("Rename"), [h("label", {}, t("New name"), name), err], (close) =>
    h("button", { type: "submit", class: "primary", text: t("Rename"), onclick: async () => {
      if (!name.value || name.value.includes("/")) return;
      try {
        await api.post("/rename", { from: joinPath(S.path, e.name), to: joinPath(S.path, name.value) });
        close();
        await openFolder(S.path);
      } catch (x) { err.hidden = false; err.textContent = t(x.message); }
    } }));
}

function deleteDialog(list) {
  const names = list.map((e) => e.name);
  const err = h("div", { class: "notice danger", hidden: true });
  dialog(t("Delete"), [h("p", { text: names.length === 1 ? t("Delete {name}? This can't be undone.", { name: names[0] })
    : t("Delete {n} items? This can't be undone.", { n: names.length }) }), err], (close) =>
    h("button", { type: "submit", class: "danger", text: t("Delete"), onclick: async () => {
      try {
        for (const e of list) await api.del("/file?path=" + q(joinPath(S.path, e.name)) + (e.dir ? "&recursive=1" : ""));
        close();
        await refreshMe();
        await openFolder(S.path);
      } catch (x) { err.hidden = false; err.textContent = t(x.message); }
    } }));
}

function shareDialog(path) {
  const kind = h("select", {}, h("option", { value: "download", text: t("Download") }), h("option", { value: "upload", text: t("Upload into the folder") }));
  const expiry = h("select", {}, [[24, t("1 day")], [168, t("7 days")], [720, t("30 days")], [8760, t("1 year")]].map(([v, l]) =>
    h("option", { value: String(v), selected: v === 168, text: l })));
  const pw = h("input", { type: "password", autocomplete: "new-password" });
  const uses = h("input", { type: "number", min: "0", value: "0" });
  const out = h("div");
  const err = h("div", { class: "notice danger", hidden: true });
  dialog(t("Share {name}", { name: path }), [h("label", {}, t("Kind"), kind), h("label", {}, t("Expires after"), expiry),
    h("label", {}, t("Password (optional)"), pw), h("label", {}, t("Uses (0: no limit)"), uses), err, out], () =>
    h("button", { type: "submit", class: "primary", text: t("Create link"), onclick: async () => {
      try {
        const made = await api.post("/shares", { path, kind: kind.value, expires_hours: Number(expiry.value),
          password: pw.value, max_uses: Number(uses.value) || 0 });
        const url = location.origin + "/s/" + made.id;
        out.replaceChildren(h("div", { class: "secret" }, h("span", { class: "mono", text: url }),
          h("button", { type: "button", class: "small", text: t("Copy"), onclick: async (ev) => {
            try { await navigator.clipboard.writeText(url); ev.target.textContent = t("Copied"); } catch (e) { ev.target.textContent = t("Select and copy by hand"); }
          } })), h("p", { class: "muted", text: t("The link will not be shown again.") }));
        err.hidden = true;
      } catch (e) { err.hidden = false; err.textContent = t(e.message); }
    } }));
}

// ---- links and password -----------------------------------------------------

async function renderLinks() {
  let list = [];
  try { list = (await api.get("/shares")).shares; } catch (e) { failed(e); }
  const rows = list.map((s) => h("tr", {},
    h("td", { class: "name mono", text: s.path, title: s.path }),
    h("td", { text: s.kind === "upload" ? t("Upload") : t("Download") }),
    h("td", { class: "num", text: s.expired ? t("Expired") : fmtDate(s.expires) }),
    h("td", { class: "num", text: s.max_uses ? s.uses + " / " + s.max_uses : String(s.uses) }),
    h("td", { text: s.password ? t("Yes") : t("No") }),
    h("td", { class: "actions" }, h("button", { type: "button", class: "small danger", text: t("Revoke"), onclick: async () => {
      try { await api.del("/shares/" + s.ref); renderLinks(); } catch (e) { failed(e); }
    } }))));
  frame(h("h1", { text: t("Your links") }), h("div", { class: "table-wrap" }, h("table", {},
    h("thead", {}, h("tr", {}, h("th", { text: t("Path") }), h("th", { text: t("Kind") }), h("th", { class: "num", text: t("Expires") }),
      h("th", { class: "num", text: t("Uses") }), h("th", { text: t("Password") }), h("th"))),
    h("tbody", {}, rows)), list.length ? null : h("div", { class: "empty", text: t("No links yet. Share a file or folder to make one.") })));
}

function renderPassword() {
  const old = h("input", { type: "password", autocomplete: "current-password", required: true });
  const next = h("input", { type: "password", autocomplete: "new-password", required: true, minlength: "8" });
  frame(h("div", { class: "card" }, h("form", { class: "stack", onsubmit: async (ev) => {
    ev.preventDefault();
    try {
      await api.post("/password", { old: old.value, new: next.value });
      notice("success", t("The password was changed."));
    } catch (e) { failed(e); }
  } }, h("h1", { text: t("Password") }), h("label", {}, t("Current password"), old), h("label", {}, t("New password"), next),
  h("div", { class: "form-actions" }, h("button", { type: "submit", class: "primary", text: t("Change password") })))));
}

// ---- a link's page ----------------------------------------------------------

async function startLink() {
  try {
    S.link = await api.get("/info");
  } catch (e) {
    app.replaceChildren(h("div", { class: "signin card" }, h("h1", { text: t("This link can't be used") }),
      h("p", { text: t(e.message) }), h("div", {}, langPicker())));
    return;
  }
  if (S.link.password && !S.link.unlocked) {
    const pw = h("input", { type: "password", required: true, autocomplete: "off" });
    const err = h("div", { class: "notice danger", hidden: true });
    app.replaceChildren(h("div", { class: "signin card" }, h("h1", { text: t("This link has a password") }), err,
      h("form", { onsubmit: async (ev) => {
        ev.preventDefault();
        try { await api.post("/unlock", { password: pw.value }); startLink(); } catch (e) { err.hidden = false; err.textContent = t(e.message); }
      } }, h("label", {}, t("Password"), pw), h("button", { type: "submit", class: "primary", text: t("Open") })), h("div", {}, langPicker())));
    pw.focus();
    return;
  }
  if (S.link.kind === "upload") { S.view = "drop"; render(); return; }
  try { await openFolder("/"); } catch (e) {
    // A link to one file: nothing to list.
    S.view = "one";
    render();
  }
}

function renderDrop() {
  const input = h("input", { type: "file", multiple: true, hidden: true, onchange: () => {
    uploadAll([...input.files].map((f) => ({ file: f, rel: f.name })));
    input.value = "";
  } });
  const zone = h("div", { class: "table-wrap empty" }, h("p", { text: t("Drop files here to hand them over, or choose them.") }),
    h("button", { type: "button", class: "primary", text: t("Choose files"), onclick: () => input.click() }), input);
  zone.addEventListener("dragover", (ev) => { ev.preventDefault(); zone.classList.add("drop"); });
  zone.addEventListener("dragleave", () => zone.classList.remove("drop"));
  zone.addEventListener("drop", (ev) => { ev.preventDefault(); zone.classList.remove("drop"); dropped(ev.dataTransfer).catch(failed); });
  frame(h("h1", { text: t("Upload to {name}", { name: S.link.name }) }), uploadsView(), zone,
    h("p", { class: "muted", text: t("Files you send can't be seen here afterwards; a name that is taken is refused.") }));
}

function renderOne() {
  frame(h("div", { class: "card" }, h("h1", { text: S.link.name }),
    h("p", {}, h("a", { class: "button primary", href: api.url("/file?download=1"), text: t("Download") }))));
}

function render() {
  document.documentElement.lang = lang();
  if (LINK) {
    if (S.view === "drop") return renderDrop();
    if (S.view === "one") return renderOne();
    return renderFiles();
  }
  if (!S.me) return renderSignIn();
  if (S.view === "links") return renderLinks();
  if (S.view === "password") return renderPassword();
  return renderFiles();
}

async function start() {
  if (LINK) return startLink();
  try {
    S.me = await api.get("/me");
    await openFolder("/");
  } catch (e) {
    S.me = null;
    renderSignIn();
  }
}

start();
