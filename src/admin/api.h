// What the endpoints of the administration API share, and where each group
// of endpoints is installed.
//
// Owns: the Api record handed to every installer, Record (the one way an
// endpoint writes an audit entry), ErrorAfterInvalid (the 400 text of a
// validation failure) and the installers, one file each:
//   endpoints_signin.cc   sign-in, sign-out and the second factor
//   endpoints_tokens.cc   API tokens
//   endpoints_control.cc  status, start and stop, dashboard, sessions,
//                         blocked addresses, who am I, the audit trail
//   endpoints_config.cc   configuration read and save, the directory test
//   endpoints_admins.cc   named administrators
//   endpoints_connect.cc  this computer's addresses and the public address
//   endpoints_logs.cc     the activity log and its CSV export
//   endpoints_central.cc  central configuration
//   endpoints_metrics.cc  the counters for Prometheus (GET /metrics)
//   endpoints_shares.cc   the web entry's share links, listed and revoked
// Uses: core (the Manager), logbuf, audit. Thread safety: the record is
// filled before the server starts and read-only afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin/handler.h"
#include "admin/http.h"
#include "audit/audit.h"
#include "base/log.h"
#include "base/status.h"

namespace varuzozor::core {
class Manager;
}
namespace varuzozor::logbuf {
class Buffer;
}

namespace varuzozor::admin {

class Auth;

struct Api {
  core::Manager* mgr = nullptr;            // borrowed
  std::shared_ptr<logbuf::Buffer> logs;    // the activity log
  Auth* auth = nullptr;                    // sessions, failure counts, second factor
  base::Logger log;
  bool secure = false;                     // the page speaks HTTPS
  std::string fingerprint;                 // of the page's certificate; empty without TLS
};

// Appends one audit entry for the request: actor as Actor(r) gives it, remote
// the client's host. A failure is logged by the Manager, never returned.
void Record(const Api& api, const Request& r, std::string action, std::string target = {},
            std::vector<audit::Change> changes = {});

// The answer text of a failure that wraps the invalid-configuration error:
// its message without the leading "invalid configuration: ".
std::string ErrorAfterInvalid(const base::Status& err);

void InstallSignIn(Handler& h, Api& api);
void InstallTokens(Handler& h, Api& api);
void InstallControl(Handler& h, Api& api);
void InstallConfig(Handler& h, Api& api);
void InstallAdmins(Handler& h, Api& api);
void InstallConnect(Handler& h, Api& api);
void InstallLogs(Handler& h, Api& api);
void InstallCentral(Handler& h, Api& api);
void InstallMetrics(Handler& h, Api& api);
void InstallShares(Handler& h, Api& api);

// Every installer above, in order.
void InstallAll(Handler& h, Api& api);

}  // namespace varuzozor::admin
