// Translation of the console. English is the source language: the console
// passes its English texts to t(), and the English text is the key into the
// active language's dictionary. Each other language is one file that
// registers { ui, server, patterns } under QL_I18N[code]; this file loads
// first so that even the sign-in screen appears in the chosen language.
"use strict";

(function (global) {
  const LANGUAGES = [
    { code: "en", name: "English", prefix: "en", locale: undefined },
    { code: "vi", name: "Tiếng Việt", prefix: "vi", locale: "vi-VN" },
    { code: "zh", name: "简体中文", prefix: "zh", locale: "zh-CN" },
    { code: "ja", name: "日本語", prefix: "ja", locale: "ja-JP" },
    { code: "ko", name: "한국어", prefix: "ko", locale: "ko-KR" },
    { code: "pt-br", name: "Português (Brasil)", prefix: "pt", locale: "pt-BR" },
  ];
  const KEY = "ql-lang";
  const dictionaries = global.QL_I18N || {};
  global.QL_I18N = dictionaries;

  const known = (code) => LANGUAGES.some((l) => l.code === code);
  const usable = (code) => code === "en" || (known(code) && !!dictionaries[code]);

  function readChoice() {
    try {
      const v = global.localStorage.getItem(KEY);
      return v && known(v) ? v : "auto";
    } catch (e) {
      return "auto";
    }
  }

  let choice = readChoice();

  function detect(tag) {
    tag = String(tag || "").toLowerCase();
    for (const l of LANGUAGES) {
      if ((tag === l.prefix || tag.startsWith(l.prefix + "-")) && usable(l.code)) return l.code;
    }
    return "en";
  }

  function browserTag() {
    const nav = global.navigator || {};
    return (nav.languages && nav.languages[0]) || nav.language || "en";
  }

  const lang = {
    get choice() {
      return choice;
    },
    get active() {
      if (choice !== "auto" && usable(choice)) return choice;
      return detect(browserTag());
    },
    get languages() {
      return LANGUAGES.filter((l) => usable(l.code)).map((l) => ({ code: l.code, name: l.name }));
    },
    get locale() {
      const code = this.active;
      return LANGUAGES.find((l) => l.code === code).locale;
    },
    set(code) {
      if (code === "auto" || !known(code)) {
        choice = "auto";
        try {
          global.localStorage.removeItem(KEY);
        } catch (e) {
          /* the choice lasts for this visit */
        }
      } else {
        choice = code;
        try {
          global.localStorage.setItem(KEY, code);
        } catch (e) {
          /* the choice lasts for this visit */
        }
      }
      markPage();
    },
    detect,
  };

  function fill(text, values) {
    if (!values) return text;
    return text.replace(/\{(\w+)\}/g, (whole, name) =>
      Object.prototype.hasOwnProperty.call(values, name) && values[name] !== undefined && values[name] !== null
        ? String(values[name])
        : whole,
    );
  }

  function dictionary() {
    const code = lang.active;
    return code === "en" ? null : dictionaries[code] || null;
  }

  function t(text, values) {
    const d = dictionary();
    const out = d && d.ui && Object.prototype.hasOwnProperty.call(d.ui, text) ? d.ui[text] : text;
    return fill(out, values);
  }

  function N_(text) {
    return text;
  }

  function translateLine(d, line) {
    if (d.server && Object.prototype.hasOwnProperty.call(d.server, line)) return d.server[line];
    for (const [re, template] of d.patterns || []) {
      const m = re.exec(line);
      if (m) return template.replace(/\{(\d+)\}/g, (w, i) => (m[Number(i)] === undefined ? "" : m[Number(i)]));
    }
    return line;
  }

  function tServer(message) {
    if (typeof message !== "string") return message;
    const d = dictionary();
    if (!d) return message;
    return message
      .split("\n")
      .map((line) => translateLine(d, line))
      .join("\n");
  }

  function markPage() {
    if (global.document && global.document.documentElement) {
      global.document.documentElement.lang = lang.active;
    }
  }

  global.t = t;
  global.N_ = N_;
  global.tServer = tServer;
  global.QL_LANG = lang;
  global.QL_FILL = fill;
  markPage();
  if (global.document) global.document.addEventListener("DOMContentLoaded", markPage);
})(window);
