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
    formHooks.edited();
  });
  return el;
}

export function field(label, input, hint) {
  return h("label", { class: "field" }, h("span", { text: label }), input,
    hint ? h("span", { class: "small muted", text: hint }) : null);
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
