// Tables with a header row, or a line that says what to do when empty.
import { h } from "./dom.js";

export function tableOf(heads, rows, empty) {
  if (!rows.length) return h("div", { class: "empty", text: empty });
  // Wider than its card (a phone), it scrolls inside it.
  return h("div", { class: "table-scroll" },
    h("table", {}, h("thead", {}, h("tr", {}, heads.map((x) => (Array.isArray(x) ? h("th", { class: x[1], text: x[0] }) : h("th", { text: x }))))),
      h("tbody", {}, rows)));
}
