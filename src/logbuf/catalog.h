// The catalogue of every event the program logs.
//
// Owns: the event names (one constant each), their levels and attribute keys.
// Emitters use the constants; webhook, command and mail filters and the
// dashboard counters select events by these names. Warnings of the FTP engine
// itself enter the log under the engine's own message text, so a name missing
// here is not an error by itself.
// Uses: base (levels). Thread safety: constant data.
#pragma once

#include <span>
#include <string_view>

#include "base/log.h"

namespace varuzozor::logbuf {

inline constexpr std::string_view kEventListening = "listening";
inline constexpr std::string_view kEventStopped = "stopped";
inline constexpr std::string_view kEventStopping = "stopping";
inline constexpr std::string_view kEventStartFailed = "start_failed";
inline constexpr std::string_view kEventServerFailed = "server_failed";
inline constexpr std::string_view kEventConfigSaved = "config_saved";
inline constexpr std::string_view kEventLogNotSaved = "log_not_saved";
inline constexpr std::string_view kEventAuditFailed = "audit_failed";
// Every audit entry appended, with the trail's new head (`count` entries, the
// last with `hash`): the copy outside the data folder that shows entries cut
// from the trail's end.
inline constexpr std::string_view kEventAudit = "audit";
inline constexpr std::string_view kEventApiTokenCreated = "api_token_created";
inline constexpr std::string_view kEventApiTokenRevoked = "api_token_revoked";
inline constexpr std::string_view kEventApiTokenSaveFailed = "api_token_save_failed";
inline constexpr std::string_view kEventApiTokenUsed = "api_token_used";
inline constexpr std::string_view kEventApiTokenFailed = "api_token_failed";
inline constexpr std::string_view kEventAdminListening = "admin_listening";
inline constexpr std::string_view kEventAdminFailed = "admin_failed";
inline constexpr std::string_view kEventAdminLogin = "admin_login";
inline constexpr std::string_view kEventAdminLoginFailed = "admin_login_failed";
inline constexpr std::string_view kEventMfaRecoveryCodeUsed = "mfa_recovery_code_used";
inline constexpr std::string_view kEventHookFailed = "hook_failed";
inline constexpr std::string_view kEventHookDropped = "hook_dropped";
inline constexpr std::string_view kEventCommandDone = "command_done";
inline constexpr std::string_view kEventCommandFailed = "command_failed";
inline constexpr std::string_view kEventCommandDropped = "command_dropped";
inline constexpr std::string_view kEventMailFailed = "mail_failed";
inline constexpr std::string_view kEventCentralApplied = "central_applied";
inline constexpr std::string_view kEventCentralFailed = "central_failed";
inline constexpr std::string_view kEventCentralRecovered = "central_recovered";
inline constexpr std::string_view kEventClusterPromoted = "cluster_promoted";
inline constexpr std::string_view kEventClusterDemoted = "cluster_demoted";
inline constexpr std::string_view kEventClusterError = "cluster_error";
// An active node lost etcd and serves with its last copy of the shared state;
// it has etcd again and caught up.
inline constexpr std::string_view kEventClusterDegraded = "cluster_degraded";
inline constexpr std::string_view kEventClusterRecovered = "cluster_recovered";
inline constexpr std::string_view kEventConfigReloaded = "config_reloaded";
inline constexpr std::string_view kEventLdapError = "ldap_error";
inline constexpr std::string_view kEventRefused = "refused";
// Every minute in which some refusal had no "refused" record of its own: how
// many connections the guard refused in it.
inline constexpr std::string_view kEventRefusedSummary = "refused_summary";
inline constexpr std::string_view kEventBlocked = "blocked";
inline constexpr std::string_view kEventUnblocked = "unblocked";
inline constexpr std::string_view kEventConnect = "connect";
inline constexpr std::string_view kEventDisconnect = "disconnect";
inline constexpr std::string_view kEventDisconnectForced = "disconnect_forced";
inline constexpr std::string_view kEventLogin = "login";
inline constexpr std::string_view kEventLoginFailed = "login_failed";
inline constexpr std::string_view kEventHomeUnavailable = "home_unavailable";
inline constexpr std::string_view kEventIdleTimeout = "idle_timeout";
inline constexpr std::string_view kEventKeepaliveTimeout = "keepalive_timeout";
inline constexpr std::string_view kEventUpload = "upload";
inline constexpr std::string_view kEventDownload = "download";
inline constexpr std::string_view kEventUploadFailed = "upload_failed";
// A complete upload that the scan refused; it was never published.
inline constexpr std::string_view kEventUploadRejected = "upload_rejected";
inline constexpr std::string_view kEventDownloadFailed = "download_failed";
inline constexpr std::string_view kEventMkdir = "mkdir";
inline constexpr std::string_view kEventDelete = "delete";
inline constexpr std::string_view kEventRename = "rename";
inline constexpr std::string_view kEventDenied = "denied";
// A write, truncate or new file refused by the account's storage quota
// (unit "bytes" or "files"; usage and quota in that unit).
inline constexpr std::string_view kEventQuotaExceeded = "quota_exceeded";
// A scan of a home's usage that could not finish (home, error); the usage
// shows as unknown until a scan succeeds.
inline constexpr std::string_view kEventUsageScanFailed = "usage_scan_failed";
// Our own additions: a malformed SFTP request that ended its channel, a
// checksum, and an administration section that this build can't serve yet.
inline constexpr std::string_view kEventSftpProtocolError = "sftp_protocol_error";
// A client had a file's checksum computed (SFTP check-file, FTP HASH, XMD5, ...).
inline constexpr std::string_view kEventChecksum = "checksum";
inline constexpr std::string_view kEventAdminUnavailable = "admin_unavailable";
// A private key other users may read, or a data folder they may write, found at start.
inline constexpr std::string_view kEventInsecurePermissions = "insecure_permissions";

// Consumers skip the events of their own kind, so that a failed delivery
// never feeds itself.
inline constexpr std::string_view kHookEventPrefix = "hook_";
inline constexpr std::string_view kCommandEventPrefix = "command_";
inline constexpr std::string_view kMailEventPrefix = "mail_";

// Level bits of EventInfo::levels.
inline constexpr unsigned kLevelInfo = 1;
inline constexpr unsigned kLevelWarn = 2;
inline constexpr unsigned kLevelError = 4;

struct EventInfo {
  std::string_view name;
  unsigned levels;  // the levels it is logged at (kLevel* bits)
  // Attribute keys it may carry, separated by spaces. Connection events list
  // the context keys proto, remote and user that their logger adds.
  std::string_view attrs;
};

// Every catalogued event, in a fixed order.
std::span<const EventInfo> Catalog();
// The catalogue's line for `name`, or null.
const EventInfo* FindEvent(std::string_view name);
// Whether `event` is one of the guard's refusal records ("refused" or its
// summary): a flood of them alone must not push other events off the disk.
bool IsRefusalEvent(std::string_view event);
// Whether `info` is logged at `level`.
bool LoggedAt(const EventInfo& info, base::Level level);

}  // namespace varuzozor::logbuf
