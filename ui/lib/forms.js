// Form parts: inputs bound to a draft, labelled fields, Copy, secrets shown
// once, generated passwords.
import { h } from "./dom.js";

// The page decides whether its forms may be edited and what an edit does.
export const formHooks = { readOnly: () => false, edited: () => {} };

const PW_ALPHABET = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

export function generatePassword() {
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

// Which setting each input edits (object and key), so that a problem the
// server reports for that setting is shown next to it.
const bindings = new WeakMap();
// Problems by object, then key: texts to show next to the setting's field.
let problems = new WeakMap();
// The settings whose problems are on the page now.
let shown = new WeakMap();

// Marks `el` as the input of obj[key].
export function bindsTo(el, obj, key) {
  bindings.set(el, { obj, key });
  return el;
}

// Sets the problem texts of obj[key] (replacing earlier ones for it).
export function setProblem(obj, key, texts) {
  if (!problems.has(obj)) problems.set(obj, new Map());
  problems.get(obj).set(key, texts);
}

export function clearProblems() {
  problems = new WeakMap();
  shown = new WeakMap();
}

// Whether the problems of obj[key] are shown next to a field on the page.
export function problemShown(obj, key) {
  return !!(shown.get(obj) && shown.get(obj).has(key));
}

export function problemsOf(obj, key) {
  const m = problems.get(obj);
  return (m && m.get(key)) || [];
}

// An input bound to obj[key]; kind: text | int | lines | bool
export function bound(obj, key, kind, attrs) {
  const ro = formHooks.readOnly();
  let el;
  if (kind === "bool") {
    el = h("input", Object.assign({ type: "checkbox", checked: !!obj[key], disabled: ro }, attrs));
    el.addEventListener("change", () => {
      if (el.checked) obj[key] = true;
      else delete obj[key];
      formHooks.edited();
    });
    return bindsTo(el, obj, key);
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
    formHooks.edited();
  });
  return bindsTo(el, obj, key);
}

// The problems of the setting that `input` (or an input inside it) edits, as
// one line of text below the field; null when there are none.
export function problemLine(input) {
  const els = [input, ...(input.querySelectorAll ? input.querySelectorAll("input, textarea, select") : [])];
  for (const el of els) {
    const b = bindings.get(el);
    if (!b) continue;
    const texts = problemsOf(b.obj, b.key);
    if (!texts.length) return null;
    el.setAttribute("aria-invalid", "true");
    if (!shown.has(b.obj)) shown.set(b.obj, new Set());
    shown.get(b.obj).add(b.key);
    return h("span", { class: "field-error", role: "alert", text: [...new Set(texts)].join(" ") });
  }
  return null;
}

export function field(label, input, hint) {
  return h("label", { class: "field" }, h("span", { text: label }), input,
    hint ? h("span", { class: "small muted", text: hint }) : null, problemLine(input));
}

export function check(label, input) {
  return h("label", { class: "check" }, input, h("span", { text: label }));
}

export function copyButton(getText) {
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

export function secretBox(text, id) {
  return h("div", { class: "secret", id }, h("span", { text }), copyButton(() => text));
}
