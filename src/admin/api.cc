#include "admin/api.h"

#include "admin/gate.h"
#include "core/admin_model.h"
#include "core/manager.h"

namespace varuzozor::admin {

void Record(const Api& api, const Request& r, std::string action, std::string target,
            std::vector<audit::Change> changes) {
  audit::Entry e;
  e.Actor = Actor(r);
  e.Remote = RemoteHost(r.remote);
  e.Action = std::move(action);
  e.Target = std::move(target);
  e.Changes = std::move(changes);
  api.mgr->Audit(std::move(e));
}

std::string ErrorAfterInvalid(const base::Status& err) {
  std::string_view m = err.message();
  constexpr std::string_view kPrefix = "invalid configuration";
  if (m.starts_with(kPrefix)) {
    m.remove_prefix(kPrefix.size());
    if (m.starts_with(": ")) m.remove_prefix(2);
  }
  return std::string(m);
}

void InstallAll(Handler& h, Api& api) {
  InstallSignIn(h, api);
  InstallTokens(h, api);
  InstallControl(h, api);
  InstallConfig(h, api);
  InstallAdmins(h, api);
  InstallConnect(h, api);
  InstallLogs(h, api);
  InstallCentral(h, api);
  InstallMetrics(h, api);
  InstallShares(h, api);
}

}  // namespace varuzozor::admin
