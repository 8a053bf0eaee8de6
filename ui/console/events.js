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
  cluster_degraded: N_("Shared cluster state unreachable"),
  cluster_recovered: N_("Shared cluster state reachable again"),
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
  upload_rejected: N_("Upload refused by the scan"),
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
  admin_failed: N_("Administration page failed"),
  admin_unavailable: N_("Administration page unavailable"),
  audit: N_("Audit record"),
  audit_failed: N_("Audit trail failed"),
  api_token_save_failed: N_("API token not saved"),
  mfa_recovery_code_used: N_("Recovery code used"),
  refused_summary: N_("Connections refused"),
  usage_scan_failed: N_("Storage count failed"),
  sftp_protocol_error: N_("SFTP protocol error"),
  checksum: N_("Checksum computed"),
  insecure_permissions: N_("Unsafe file permissions"),
  share_created: N_("Share link created"),
  share_revoked: N_("Share link revoked"),
};

// Attributes shown in columns of their own, or only useful to machines.
const NOT_DETAILS = new Set(["proto", "remote", "user", "id"]);

export function eventLabel(name, attrs) {
  // The server closes sessions itself when the settings change; only a
  // disconnect without a reason was asked for by an administrator.
  if (name === "disconnect_forced" && attrs && attrs.reason) return t("Disconnected after a settings change");
  const label = EVENT_LABELS[name];
  return label ? t(label) : String(name || "").replace(/_/g, " ");
}

const AUDIT_LABELS = {
  address_unblocked: N_("Address unblocked"),
  admin_changed: N_("Administrator changed"),
  admin_created: N_("Administrator added"),
  admin_removed: N_("Administrator removed"),
  api_token_created: N_("API token created"),
  api_token_revoked: N_("API token revoked"),
  central_sync_requested: N_("Central settings fetch asked for"),
  config_saved: N_("Settings saved"),
  ldap_tested: N_("Directory sign-in tested"),
  login: N_("Signed in"),
  login_failed: N_("Sign-in failed"),
  mfa_disabled: N_("Two-factor sign-in turned off"),
  mfa_enabled: N_("Two-factor sign-in turned on"),
  servers_start_failed: N_("Servers failed to start"),
  servers_started: N_("Servers started"),
  servers_stopped: N_("Servers stopped"),
  session_disconnected: N_("Session disconnected"),
  share_revoked: N_("Share link revoked"),
  usage_scanned: N_("Storage use counted"),
};

// An audit record's action in words; one this page does not know yet keeps
// its own name.
export function auditLabel(action) {
  const label = AUDIT_LABELS[action];
  return label ? t(label) : String(action || "").replace(/_/g, " ");
}

// Every attribute of the event, the usual ones in words first, then any other
// as its name and value, so that nothing the server said is hidden.
export function eventDetails(e) {
  const a = e.attrs || {};
  const parts = [];
  const used = new Set(NOT_DETAILS);
  const take = (key, text) => {
    used.add(key);
    if (a[key] !== undefined && a[key] !== null && a[key] !== "") parts.push(text(a[key]));
  };
  if (a.path !== undefined) {
    let p = String(a.path);
    if (a.op) p = a.op + " " + p;
    if (a.target !== undefined && a.target !== "") p += " → " + a.target;
    parts.push(p);
  }
  for (const k of ["path", "op", "target"]) used.add(k);
  if (a.summary) {
    // The summary says in words what the counts say.
    take("summary", (v) => tServer(String(v)));
    used.add("count").add("unlogged");
  }
  if (e.event === "audit") take("count", (v) => t("record {n}", { n: fmtCount(Number(v)) }));
  take("bytes", (v) => fmtBytes(v));
  take("address", String);
  take("token", String);
  take("url", String);
  take("home", String);
  take("name", String);
  take("action", (v) => String(v).replace(/_/g, " "));
  take("reason", (v) => tServer(String(v)));
  take("minutes", (v) => t("for {n} min", { n: fmtCount(Number(v)) }));
  take("duration_ms", (v) => t("{n} ms", { n: fmtCount(Number(v)) }));
  take("exit", (v) => t("exit code {n}", { n: String(v) }));
  take("left", (v) => t("{n} recovery codes left", { n: fmtCount(Number(v)) }));
  take("error", (v) => tServer(String(v)));
  for (const [k, v] of Object.entries(a)) {
    if (used.has(k) || v === undefined || v === null || v === "") continue;
    parts.push(k.replace(/_/g, " ") + " " + (Array.isArray(v) ? v.join(", ") : typeof v === "object" ? JSON.stringify(v) : String(v)));
  }
  return parts.join(" · ");
}

export function eventRow(e) {
  const a = e.attrs || {};
  const level = String(e.level || "").toLowerCase();
  const details = eventDetails(e);
  return h("tr", { class: level === "warn" ? "lv-warn" : level === "error" ? "lv-error" : null },
    h("td", { class: "nowrap" }, timeEl(e.time)),
    h("td", { class: "nowrap", text: eventLabel(e.event, a) }),
    h("td", { text: a.proto ? PROTO_NAMES[a.proto] || String(a.proto) : "" }),
    h("td", { text: a.user !== undefined ? String(a.user) : "" }),
    h("td", { class: "mono nowrap", text: a.remote !== undefined ? String(a.remote) : "" }),
    h("td", { class: "details", title: details, text: details }));
}
