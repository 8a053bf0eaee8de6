// The audit trail as the Manager keeps it: opened on first use in the data
// folder, appended to without any of the Manager's locks, and a failure to
// record never undoes or fails the action it records.
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "core/manager.h"
#include "logbuf/catalog.h"

namespace varuzozor::core {

base::Result<audit::Log*> Manager::OpenTrail() {
  // Held across the opening, once in the life of the process; every later
  // call only copies the pointer.
  base::MutexLock l(trail_mu_);
  if (trail_) return trail_.get();
  VZ_ASSIGN_OR_RETURN(std::string data, Snapshot()->cfg.DataPath());
  if (!base::IsDirectory(data)) {
    std::error_code ec;
    std::filesystem::create_directories(data, ec);
    if (ec) return base::Error("audit trail: creating " + data + ": " + ec.message());
    ::chmod(data.c_str(), 0700);
  }
  VZ_ASSIGN_OR_RETURN(trail_, audit::Log::Open(data + "/audit.jsonl"));
  return trail_.get();
}

void Manager::AppendAudit(audit::Log* trail, audit::Entry& entry) const {
  audit::AppendReport report;
  if (base::Status s = trail->Append(entry, &report); !s.ok()) {
    log_.Error("audit_failed", {{"error", s.message()}});
    return;
  }
  if (report.cut_bytes != 0) {
    // A record whose write never finished is lost; say so once it is noticed.
    log_.Error("audit_failed",
               {{"error", "audit trail: an interrupted last entry of " +
                              std::to_string(report.cut_bytes) + " bytes was cut off"}});
  }
  if (!report.head.ok()) log_.Error("audit_failed", {{"error", report.head.message()}});
  // The head leaves the data folder with the event (event files, webhooks,
  // mail), where cutting the trail can't reach it.
  log_.Info(logbuf::kEventAudit,
            {{"action", entry.Action}, {"count", entry.Seq}, {"hash", entry.Hash}});
}

void Manager::Audit(audit::Entry entry) {
  auto opened = OpenTrail();
  if (!opened.ok()) {
    log_.Error("audit_failed", {{"error", opened.status().message()}});
    return;
  }
  AppendAudit(*opened, entry);  // the trail is kept for the life of the Manager
}

base::Result<AuditReport> Manager::AuditTrail(std::size_t n) {
  VZ_ASSIGN_OR_RETURN(audit::Log * trail, OpenTrail());
  AuditReport r;
  VZ_ASSIGN_OR_RETURN(r.entries, trail->Recent(n));
  VZ_ASSIGN_OR_RETURN(r.chain, trail->Verify());
  return r;
}

}  // namespace varuzozor::core
