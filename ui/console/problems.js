// Problems the server finds in a save, put where the person is: next to the
// field of the setting they name, in words, rather than as a list of paths.
import { S, VIEWS } from "./state.js";
import { problemsOf, setProblem } from "../lib/forms.js";

// A line of the server's answer: the setting's path, a colon, the problem.
const LINE = /^([a-z_]+(?:\[\d+\])?(?:\.[a-z_]+(?:\[\d+\])?)*): (.+)$/;

// Whether a pasted key is the private half (it must never be sent anywhere).
export function looksPrivate(text) {
  return /-----BEGIN [A-Z ]*PRIVATE KEY-----|^PuTTY-User-Key-File-|^-----BEGIN SSH2 ENCRYPTED PRIVATE KEY-----/m.test(String(text || ""));
}

// The object and key that a path names in the draft: "users[2].home" is
// (users[2], "home"); "users[2]" alone is the account itself (key "").
function locate(path) {
  const segs = path.split(".");
  let obj = S.config;
  for (let i = 0; i < segs.length; i++) {
    const m = /^([a-z_]+)(?:\[(\d+)\])?$/.exec(segs[i]);
    if (!m || !obj || typeof obj !== "object") return null;
    const index = m[2] === undefined ? -1 : Number(m[2]);
    if (i === segs.length - 1) {
      if (index >= 0 && (m[1] === "users" || m[1] === "servers" || m[1] === "hooks" || m[1] === "commands" || m[1] === "groups")) {
        const item = (obj[m[1]] || [])[index];
        return item ? { obj: item, key: "", index: -1, list: m[1] } : null;
      }
      return { obj, key: m[1], index };
    }
    obj = obj[m[1]];
    if (index >= 0) obj = obj ? obj[index] : undefined;
  }
  return null;
}

// The view that shows a setting.
function viewOf(path) {
  const top = path.split(/[.[]/)[0];
  const id = { root: "servers", servers: "servers", users: "accounts", ldap: "accounts", security: "security" }[top] || "settings";
  return VIEWS.find((v) => v[0] === id);
}

// The problem in words, and the key of the field it belongs to.
function inWords(where, message, translated) {
  const n = where.index + 1;
  if (where.key === "public_keys" && /^not a public key/.test(message)) {
    const line = ((where.obj.public_keys || [])[where.index]) || "";
    if (looksPrivate(line) || /^-----/.test(line) || /^[A-Za-z0-9+/=]{40,}$/.test(line)) {
      return ["public_keys", t("This is a private key; paste the .pub line.")];
    }
    return ["public_keys", null, "notkey", n];
  }
  if (where.key === "public_keys" && /listed twice$/.test(message)) return ["public_keys", null, "twice", n];
  if (where.key === "" && /^set exactly one of password and password_hash/.test(message)) {
    return ["password", t("Set a password, or add an SSH public key.")];
  }
  if (where.key === "" && /is used by another server$/.test(message)) return ["port", t("Another server already uses this address and port.")];
  if (where.key === "" && /cert_file and key_file/.test(message)) return ["cert_file", t("Give both the certificate file and the key file, or neither.")];
  if (where.key === "username" && /is defined twice$/.test(message)) return ["username", t("Another account already has this name.")];
  if (where.key === "port" && /is outside 1-65535$/.test(message)) return ["port", t("Use a port from 1 to 65535.")];
  if (where.key === "home" && /must be a folder below root$/.test(message)) return ["home", t("Use a folder inside the shared folder.")];
  if (where.key === "bind" && /is not an IP address$/.test(message)) {
    return ["bind", t("Use an IP address, such as 0.0.0.0 for every address of this computer.")];
  }
  if (message === "required") return [where.key, t("Required.")];
  return [where.key, translated];
}

// Files the problems of `raw` (the server's answer, one problem a line) under
// their settings; returns each once, in words, with its setting (obj, key;
// none when the path names nothing in the draft) and the view that shows it.
export function fileProblems(raw) {
  const all = [];
  const keys = new Map();
  for (const line of String(raw || "").split("\n")) {
    if (!line.trim()) continue;
    const m = LINE.exec(line);
    const where = m ? locate(m[1]) : null;
    const translated = tServer(line);
    if (!where) {
      all.push({ view: null, text: translated });
      continue;
    }
    const prefix = m[1] + ": ";
    const [key, said, kind, n] = inWords(where, m[2], translated.startsWith(prefix) ? translated.slice(prefix.length) : translated);
    let text = said;
    if (kind) {
      // Keys by their place in the list, all of one kind in one sentence.
      const k = keys.get(where.obj) || { notkey: [], twice: [] };
      keys.set(where.obj, k);
      k[kind].push(n);
      continue;
    }
    const have = problemsOf(where.obj, key);
    if (have.includes(text)) continue;
    setProblem(where.obj, key, have.concat([text]));
    all.push({ obj: where.obj, key, view: viewOf(m[1]), text });
  }
  for (const [obj, k] of keys) {
    const texts = [];
    if (k.notkey.length === 1) {
      texts.push(t("Key {n} is not an SSH public key: paste the one line of its .pub file, such as ssh-ed25519 AAAA… name.", { n: k.notkey[0] }));
    } else if (k.notkey.length > 1) {
      texts.push(t("Keys {list} are not SSH public keys: paste the one line of each .pub file, such as ssh-ed25519 AAAA… name.", { list: k.notkey.join(", ") }));
    }
    if (k.twice.length) texts.push(t("Key {n} is listed twice.", { n: k.twice.join(", ") }));
    const have = problemsOf(obj, "public_keys");
    const fresh = texts.filter((x) => !have.includes(x));
    if (!fresh.length) continue;
    setProblem(obj, "public_keys", have.concat(fresh));
    all.push({ obj, key: "public_keys", view: VIEWS.find((v) => v[0] === "accounts"), text: fresh.join(" ") });
  }
  return all;
}
