// Shares view: every link the accounts handed out through the web entry,
// with how each one stands, and Revoke for those that still work.
import { VIEW_DRAW } from "./shell.js";
import { S, canOperate } from "./state.js";
import { SignedOut, act, api } from "../lib/api.js";
import { $, h, redrawIf } from "../lib/dom.js";
import { fmtCount, middleEllipsis, timeEl } from "../lib/format.js";
import { notify } from "../lib/notices.js";
import { tableOf } from "../lib/tables.js";

VIEW_DRAW.shares = (view) => {
  view.append(h("div", { class: "card flush" }, h("h2", { text: t("Share links") }),
    h("p", { class: "small muted pad", text: t("Accounts make these links in the web entry's file client. A revoked link stops working at once.") }),
    h("div", { class: "table-wrap", id: "shares-list" })));
  S.shares = null;
  loadShares();
};

async function loadShares() {
  try {
    const r = await api("GET", "/api/shares");
    S.shares = r.shares || [];
  } catch (e) {
    if (e instanceof SignedOut) return;
    S.shares = [];
  }
  drawShares();
}

function stateOf(x) {
  if (x.revoked) return ["bad", t("Revoked")];
  if (x.expired) return ["warn", t("Expired")];
  return ["ok", t("Active")];
}

function drawShares() {
  const list = S.shares;
  const el = $("#shares-list");
  if (!el || list === null) return;
  redrawIf(el, [list, canOperate(), QL_LANG.active], () =>
    tableOf([t("Account"), t("Path"), t("Kind"), t("Created"), t("Expires"), [t("Uses"), "num"], t("State"), ""], list.map((x) => {
      const [cls, word] = stateOf(x);
      const uses = x.max_uses > 0 ? t("{n} of {max}", { n: fmtCount(x.uses), max: fmtCount(x.max_uses) }) : fmtCount(x.uses);
      const btn = canOperate() && !x.revoked
        ? h("button", { type: "button", class: "danger small", text: t("Revoke"), onclick: () => revoke(x) }) : null;
      return h("tr", { "data-ref": x.ref }, h("td", { text: x.username }),
        h("td", { class: "path mono", title: x.path, text: middleEllipsis(x.path, 50) }),
        h("td", { text: x.kind === "upload" ? t("Upload") : t("Download") }),
        h("td", { class: "nowrap" }, timeEl(x.created)), h("td", { class: "nowrap" }, timeEl(x.expires)),
        h("td", { class: "num", text: uses }), h("td", {}, h("span", { class: "dot " + cls, text: word })),
        h("td", { class: "num" }, btn));
    }), t("No share links yet. An account makes one in the web entry's file client.")));
}

async function revoke(x) {
  if (!window.confirm(t("Revoke the link to {path} of {user}? Whoever has it can no longer use it.", { path: x.path, user: x.username }))) return;
  await act(async () => {
    await api("DELETE", "/api/shares/" + encodeURIComponent(x.ref));
    notify("ok", t("Link revoked."));
    await loadShares();
  });
}
