// The endpoints of central configuration: the shared sections served to
// other installations (central API tokens only), this page's certificate
// fingerprint to pin, and a pull on demand.
#include <algorithm>
#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "admin/api.h"
#include "admin/control_rules.h"
#include "admin/json_io.h"
#include "core/admin_model.h"
#include "core/manager.h"

namespace varuzozor::admin {

void InstallCentral(Handler& h, Api& api) {
  // Hashing plain passwords and reading the file back may take a while.
  h.Handle("GET /api/central/config", [&api](Response& w, Request& r) {
    // The gate lets a signed-in administrator through as well; the
    // settings with their secrets are only for another server.
    if (r.token_scope != core::kScopeCentral) {
      WriteError(w, 403, "the shared settings are only for a server with a central API token");
      return;
    }
    // "?sections=users,security": what the caller takes. A caller that
    // names none (an older one) gets every section this server shares.
    std::vector<std::string> asked;
    const std::string list = QueryValue(r.query, "sections");
    for (std::size_t at = 0; at < list.size();) {
      std::size_t comma = std::min(list.find(',', at), list.size());
      if (comma > at) asked.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
    auto sections = api.mgr->CentralSections(asked);
    if (!sections.ok()) {
      const bool refused = base::Is(sections.status(), core::kErrNotShared);
      WriteError(w, refused ? 403 : 500, sections.status().message());
      return;
    }
    boost::json::object o;
    o["sections"] = std::move(sections).value();
    WriteJSON(w, 200, o);
  });

  h.Handle("GET /api/central", [&api](Response& w, Request&) {
    boost::json::object o;
    if (!api.fingerprint.empty()) o["fingerprint"] = api.fingerprint;
    WriteJSON(w, 200, o);
  });

  // A pull goes over the network and may apply settings: a worker thread.
  h.Handle("POST /api/central/sync", [&api](Response& w, Request& r) {
    base::Status s = api.mgr->SyncCentral();
    Record(api, r, "central_sync_requested");
    if (!s.ok()) {
      WriteError(w, 502, s.message());
      return;
    }
    WriteJSON(w, 200, core::ToJson(api.mgr->Status()));
  });
}

}  // namespace varuzozor::admin
