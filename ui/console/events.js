// Events as people read them: labels, details, table rows.
import { PROTO_NAMES } from "./state.js";
import { h } from "../lib/dom.js";
import { fmtBytes, fmtCount, timeEl } from "../lib/format.js";

const EVENT_LABELS = {
  listening: N_("Server listening"),
  stopped: N_("Server stopped"),
  stopping: N_("Stopping servers"),
  start_failed: N_("Start failed"),
  server_failed: N_("Server failed"),
  config_saved: N_("Settings saved"),
  api_token_created: N_("API token created"),
  api_token_revoked: N_("API token revoked"),
  api_token_used: N_("API token used"),
  api_token_failed: N_("Wrong API token"),
  log_not_saved: N_("Event not saved to disk"),
  hook_failed: N_("Webhook failed"),
  mail_failed: N_("E-mail failed"),
  central_applied: N_("Central settings applied"),
  central_failed: N_("Central settings failed"),
  central_recovered: N_("Central settings reachable again"),
  ldap_error: N_("Directory error"),
  cluster_promoted: N_("This node became active"),
  cluster_demoted: N_("This node went to standby"),
  cluster_error: N_("Cluster error"),
  config_reloaded: N_("Settings reloaded"),
  hook_dropped: N_("Webhook calls dropped"),
  command_done: N_("Event command ran"),
  command_failed: N_("Event command failed"),
  command_dropped: N_("Event commands dropped"),
  connect: N_("Connected"),
  disconnect: N_("Disconnected"),
  disconnect_forced: N_("Disconnected by the administrator"),
  login: N_("Signed in"),
  login_failed: N_("Sign-in failed"),
  idle_timeout: N_("Session closed (idle)"),
  keepalive_timeout: N_("Session closed (peer not answering)"),
  upload: N_("Upload"),
  download: N_("Download"),
  upload_failed: N_("Upload failed"),
  download_failed: N_("Download failed"),
  mkdir: N_("Folder created"),
  delete: N_("Deleted"),
  rename: N_("Renamed"),
  denied: N_("Denied"),
  quota_exceeded: N_("Quota exceeded"),
  refused: N_("Connection refused"),
  blocked: N_("Address blocked"),
  unblocked: N_("Address unblocked"),
  home_unavailable: N_("Home folder unavailable"),
  admin_login: N_("Administrator signed in"),
  admin_login_failed: N_("Administrator sign-in failed"),
  admin_listening: N_("Administration page listening"),
};

export function eventLabel(name) {
  const label = EVENT_LABELS[name];
  return label ? t(label) : String(name || "").replace(/_/g, " ");
}

export function eventDetails(e) {
  const a = e.attrs || {};
  const parts = [];
  if (a.path !== undefined) {
    let p = String(a.path);
    if (a.op) p = a.op + " " + p;
    if (a.target !== undefined && a.target !== "") p += " → " + a.target;
    parts.push(p);
  }
  if (a.bytes !== undefined) parts.push(fmtBytes(a.bytes));
  if (a.address !== undefined) parts.push(String(a.address));
  if (a.token !== undefined) parts.push(String(a.token));
  if (a.url !== undefined) parts.push(String(a.url));
  if (a.reason !== undefined) parts.push(tServer(String(a.reason)));
  if (a.minutes !== undefined) parts.push(t("for {n} min", { n: fmtCount(Number(a.minutes)) }));
  if (a.error !== undefined) parts.push(tServer(String(a.error)));
  return parts.join(" · ");
}

export function eventRow(e) {
  const a = e.attrs || {};
  const level = String(e.level || "").toLowerCase();
  const details = eventDetails(e);
  return h("tr", { class: level === "warn" ? "lv-warn" : level === "error" ? "lv-error" : null },
    h("td", { class: "nowrap" }, timeEl(e.time)),
    h("td", { class: "nowrap", text: eventLabel(e.event) }),
    h("td", { text: a.proto ? PROTO_NAMES[a.proto] || String(a.proto) : "" }),
    h("td", { text: a.user !== undefined ? String(a.user) : "" }),
    h("td", { class: "mono nowrap", text: a.remote !== undefined ? String(a.remote) : "" }),
    h("td", { class: "details", title: details, text: details }));
}
