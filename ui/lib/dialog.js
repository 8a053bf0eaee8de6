// Dialogs drawn in the page.
import { h } from "./dom.js";

// In-page confirmation: Escape or a click outside answers no; the focus
// starts on Cancel and Tab stays between the two buttons.
export function confirmDialog(title, text, yesLabel, onYes) {
  const before = document.activeElement;
  const no = h("button", { type: "button", id: "dlg-cancel", text: t("Cancel") });
  const yes = h("button", { type: "button", class: "danger", id: "dlg-confirm", text: yesLabel });
  const box = h("div", { class: "dialog", role: "alertdialog", "aria-modal": "true", "aria-labelledby": "dlg-title", "aria-describedby": "dlg-text" },
    h("h2", { id: "dlg-title", text: title }), h("p", { id: "dlg-text", text }), h("div", { class: "row end" }, no, yes));
  const overlay = h("div", { class: "overlay" }, box);
  const close = (answer) => {
    overlay.remove();
    document.removeEventListener("keydown", onKey, true);
    if (before && before.focus) before.focus();
    if (answer) onYes();
  };
  const onKey = (ev) => {
    if (ev.key === "Escape") {
      ev.preventDefault();
      close(false);
    } else if (ev.key === "Tab") {
      ev.preventDefault();
      (document.activeElement === no ? yes : no).focus();
    }
  };
  no.addEventListener("click", () => close(false));
  yes.addEventListener("click", () => close(true));
  overlay.addEventListener("mousedown", (ev) => { if (ev.target === overlay) close(false); });
  document.addEventListener("keydown", onKey, true);
  document.body.appendChild(overlay);
  no.focus();
}
