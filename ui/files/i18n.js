// The page's languages: English is the source text and the key; each other
// language is one module under lang/.
import vi from "/lang/vi.js";
import zh from "/lang/zh.js";
import ja from "/lang/ja.js";
import ko from "/lang/ko.js";
import ptbr from "/lang/pt-br.js";

export const LANGUAGES = [
  { code: "en", name: "English", prefix: "en", dict: {} },
  { code: "vi", name: "Tiếng Việt", prefix: "vi", dict: vi },
  { code: "zh", name: "简体中文", prefix: "zh", dict: zh },
  { code: "ja", name: "日本語", prefix: "ja", dict: ja },
  { code: "ko", name: "한국어", prefix: "ko", dict: ko },
  { code: "pt-br", name: "Português (Brasil)", prefix: "pt", dict: ptbr },
];
const KEY = "ql-lang";

function detect() {
  try {
    const saved = localStorage.getItem(KEY);
    if (saved && LANGUAGES.some((l) => l.code === saved)) return saved;
  } catch (e) { /* private mode */ }
  for (const tag of navigator.languages || [navigator.language || "en"]) {
    const low = String(tag).toLowerCase();
    for (const l of LANGUAGES) if (low === l.prefix || low.startsWith(l.prefix + "-")) return l.code;
  }
  return "en";
}

let current = detect();

export const lang = () => current;
export function setLang(code) {
  current = code;
  try { localStorage.setItem(KEY, code); } catch (e) { /* private mode */ }
  document.documentElement.lang = code;
}

// The text in the chosen language with {name} filled in.
export function t(text, vars) {
  const l = LANGUAGES.find((x) => x.code === current);
  let out = (l && l.dict[text]) || text;
  if (vars) for (const [k, v] of Object.entries(vars)) out = out.split("{" + k + "}").join(String(v));
  return out;
}

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];
export function fmtBytes(n) {
  let i = 0;
  let v = Number(n) || 0;
  while (v >= 1024 && i < UNITS.length - 1) { v /= 1024; i++; }
  return (i === 0 ? String(v) : v.toLocaleString(current, { maximumFractionDigits: v < 10 ? 1 : 0 })) + " " + UNITS[i];
}
export function fmtTime(seconds) {
  return new Date(seconds * 1000).toLocaleString(current === "en" ? undefined : current,
    { dateStyle: "medium", timeStyle: "short" });
}
export function fmtDate(text) {
  return new Date(text).toLocaleString(current === "en" ? undefined : current, { dateStyle: "medium", timeStyle: "short" });
}
