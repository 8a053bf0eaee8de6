// Notices: strips at the top of the view, dismissible, drawn into #notices.
import { $, clear, h } from "./dom.js";

let notices = [];

// A notice: kind ok|warn|bad|info, text, optional extra element.
export function notify(kind, text, extra) {
  notices = notices.filter((n) => n.text !== text);
  notices.push({ kind, text, extra });
  drawNotices();
}

export function clearNotices() {
  notices = [];
  drawNotices();
}

// Drops the notices that are not problems (they no longer hold after an edit).
export function keepProblemNotices() {
  notices = notices.filter((n) => n.kind === "bad");
  drawNotices();
}

export function drawNotices() {
  const box = $("#notices");
  if (!box) return;
  clear(box);
  for (const n of notices) {
    box.appendChild(
      h("div", { class: "notice " + n.kind, role: n.kind === "bad" ? "alert" : "status" },
        h("div", { class: "body" }, n.text, n.extra || null),
        h("button", {
          class: "close", type: "button", "aria-label": t("Dismiss"), title: t("Dismiss"), text: "×",
          onclick: () => { notices = notices.filter((x) => x !== n); drawNotices(); },
        })),
    );
  }
}
