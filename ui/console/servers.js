// Servers view: the shared folder and one card per server.
import { VIEW_DRAW, drawSaveBar, drawView, markDirty } from "./shell.js";
import { PROTO_NAMES, S, isAdmin, nextFreePort } from "./state.js";
import { h } from "../lib/dom.js";
import { bound, check, field } from "../lib/forms.js";

VIEW_DRAW.servers = (view) => {
  const ro = !isAdmin();
  view.appendChild(h("div", { class: "card" }, field(t("Shared folder"), bound(S.config, "root", "text", { class: "mono", id: "srv-root", spellcheck: "false" }))));
  const list = h("div", { class: "stack", id: "srv-list" });
  S.config.servers.forEach((s, i) => list.appendChild(serverCard(s, i)));
  if (!S.config.servers.length) list.appendChild(h("div", { class: "card empty", text: t("No servers yet. Add one to start sharing.") }));
  view.appendChild(list);
  if (!ro) view.appendChild(h("div", {}, h("button", { type: "button", id: "add-server", text: t("Add server"), onclick: () => {
    S.config.servers.push({ protocol: "sftp", bind: "0.0.0.0", port: nextFreePort(2222) });
    markDirty();
    drawView();
  } })));
  view.appendChild(h("div", { id: "savebar-host" }));
  drawSaveBar();
};

function serverCard(s, i) {
  const ro = !isAdmin();
  const proto = h("select", { disabled: ro, "aria-label": t("Protocol") },
    ["sftp", "ftps", "ftp"].map((p) => h("option", { value: p, selected: p === s.protocol ? true : null, text: PROTO_NAMES[p] })));
  proto.addEventListener("change", () => {
    s.protocol = proto.value;
    for (const k of ["passive_ports", "public_host", "tls_mode", "cert_file", "key_file", "host_key_file"]) delete s[k];
    markDirty();
    drawView();
  });
  const on = h("input", { type: "checkbox", checked: !s.disabled, disabled: ro });
  on.addEventListener("change", () => {
    if (on.checked) delete s.disabled;
    else s.disabled = true;
    markDirty();
  });
  const idle = bound(s, "idle_timeout_minutes", "int", { min: 0, max: 10080 });
  idle.addEventListener("input", () => {
    if (!s.idle_timeout_minutes) delete s.idle_timeout_minutes;
  });
  const more = h("details", { class: "more" }, h("summary", { text: t("More settings") }));
  const grid = h("div", { class: "grid wide" });
  if (s.protocol !== "sftp") {
    grid.append(field(t("Passive port range"), bound(s, "passive_ports", "text", { placeholder: "50000-50100", omitEmpty: true })),
      field(t("Public IP address"), bound(s, "public_host", "text", { omitEmpty: true })));
  }
  if (s.protocol === "ftps") {
    const mode = h("select", { disabled: ro },
      [["explicit", t("Explicit (starts as FTP)")], ["implicit", t("Implicit (TLS from the start)")]].map(([v, l]) =>
        h("option", { value: v, selected: (s.tls_mode || "explicit") === v ? true : null, text: l })));
    mode.addEventListener("change", () => { s.tls_mode = mode.value; markDirty(); });
    grid.append(field(t("Encryption"), mode),
      field(t("Certificate file"), bound(s, "cert_file", "text", { class: "mono", omitEmpty: true, placeholder: t("the generated certificate") })),
      field(t("Key file"), bound(s, "key_file", "text", { class: "mono", omitEmpty: true })));
  }
  if (s.protocol === "sftp") {
    grid.append(field(t("Host key file"), bound(s, "host_key_file", "text", { class: "mono", omitEmpty: true, placeholder: t("the generated host key") })));
  }
  grid.append(field(t("Idle minutes"), idle, t("0 or empty: no limit")));
  grid.append(check(t("Behind a load balancer (PROXY protocol)"), bound(s, "proxy_protocol", "bool")),
    field(t("Trusted load balancers"), bound(s, "proxy_trusted", "lines", { class: "mono", placeholder: "10.0.0.5" }),
      t("Only balancers you control. One per line or separated by commas.")));
  more.appendChild(grid);
  return h("div", { class: "card" },
    h("div", { class: "item-head" }, h("span", { class: "name", text: (PROTO_NAMES[s.protocol] || s.protocol) + " · " + (s.port || "") }),
      h("span", { class: "spacer" }), check(t("Turned on"), on),
      ro ? null : h("button", { type: "button", class: "danger small", text: t("Remove"), onclick: () => {
        S.config.servers.splice(i, 1);
        markDirty();
        drawView();
      } })),
    h("div", { class: "grid" }, field(t("Protocol"), proto),
      field(t("Listen address"), bound(s, "bind", "text", { class: "mono", placeholder: "0.0.0.0" })),
      field(t("Port"), bound(s, "port", "int", { min: 1, max: 65535 }))),
    more);
}
