#include "logbuf/catalog.h"

#include <array>

namespace varuzozor::logbuf {

namespace {

constexpr unsigned kI = kLevelInfo;
constexpr unsigned kW = kLevelWarn;
constexpr unsigned kE = kLevelError;

constexpr auto kCatalog = std::to_array<EventInfo>({
    {kEventListening, kI, "proto address"},
    {kEventStopped, kI, ""},
    {kEventStopping, kI, ""},
    {kEventStartFailed, kE, "error"},
    {kEventServerFailed, kE, "error"},
    {kEventConfigSaved, kI, ""},
    {kEventLogNotSaved, kE, "error"},
    {kEventAuditFailed, kE, "error"},
    {kEventAudit, kI, "action count hash"},
    {kEventApiTokenCreated, kI, "token id scope"},
    {kEventApiTokenRevoked, kI, "token id"},
    {kEventApiTokenSaveFailed, kW, "error"},
    {kEventApiTokenUsed, kI, "token id method path remote"},
    {kEventApiTokenFailed, kW, "remote path"},
    {kEventAdminListening, kI, "url"},
    {kEventAdminFailed, kE, "error"},
    {kEventAdminLogin, kI, "remote"},
    {kEventAdminLoginFailed, kW, "remote reason"},
    {kEventMfaRecoveryCodeUsed, kW, "user left"},
    {kEventHookFailed, kW, "url error status"},
    {kEventHookDropped, kW, "url count reason"},
    {kEventCommandDone, kI, "name event duration_ms exit output"},
    {kEventCommandFailed, kW, "name event duration_ms exit error output"},
    {kEventCommandDropped, kW, "count reason"},
    {kEventMailFailed, kW, "host error"},
    {kEventCentralApplied, kI, "sections"},
    {kEventCentralFailed, kE, "error"},
    {kEventCentralRecovered, kI, ""},
    {kEventClusterPromoted, kI, "node epoch previous"},
    {kEventClusterDemoted, kE | kW, "node reason holder"},
    {kEventClusterError, kE | kW, "error"},
    {kEventConfigReloaded, kI, "reason"},
    {kEventLdapError, kE | kW, "step error"},
    {kEventRefused, kW, "proto remote reason"},
    {kEventRefusedSummary, kW, "count unlogged summary"},
    {kEventBlocked, kW, "remote minutes level reason"},
    {kEventUnblocked, kI, "remote"},
    {kEventConnect, kI, "proto remote"},
    {kEventDisconnect, kI, "proto remote"},
    {kEventDisconnectForced, kI, "proto remote user id"},
    {kEventLogin, kI, "proto remote user method"},
    {kEventLoginFailed, kW | kE, "proto remote user reason"},
    {kEventHomeUnavailable, kE, "proto remote user error"},
    {kEventIdleTimeout, kI, "proto remote user minutes"},
    {kEventKeepaliveTimeout, kW, "proto remote user"},
    {kEventUpload, kI, "proto remote user path bytes"},
    {kEventDownload, kI, "proto remote user path bytes"},
    {kEventUploadFailed, kW, "proto remote user path bytes error"},
    {kEventUploadRejected, kW, "proto remote user path bytes reason signature"},
    {kEventDownloadFailed, kW, "proto remote user path bytes error"},
    {kEventMkdir, kI, "proto remote user path"},
    {kEventDelete, kI, "proto remote user path"},
    {kEventRename, kI, "proto remote user path target"},
    {kEventDenied, kW, "proto remote user op path"},
    {kEventQuotaExceeded, kW, "proto remote user account path usage quota unit"},
    {kEventUsageScanFailed, kW, "home error"},
    {kEventSftpProtocolError, kW, "proto remote user error"},
    {kEventChecksum, kI, "proto remote user path algorithm bytes"},
    {kEventAdminUnavailable, kW, "address reason"},
    {kEventInsecurePermissions, kW, "path mode reason"},
});

}  // namespace

std::span<const EventInfo> Catalog() { return kCatalog; }

const EventInfo* FindEvent(std::string_view name) {
  for (const EventInfo& e : kCatalog) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

bool IsRefusalEvent(std::string_view event) {
  return event == kEventRefused || event == kEventRefusedSummary;
}

bool LoggedAt(const EventInfo& info, base::Level level) {
  switch (level) {
    case base::Level::kInfo:
      return (info.levels & kLevelInfo) != 0;
    case base::Level::kWarn:
      return (info.levels & kLevelWarn) != 0;
    case base::Level::kError:
      return (info.levels & kLevelError) != 0;
    case base::Level::kDebug:
      return false;
  }
  return false;
}

}  // namespace varuzozor::logbuf
