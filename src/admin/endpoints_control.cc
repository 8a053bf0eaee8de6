// The endpoints of status, control, sessions, blocked addresses, who am I
// and the audit trail.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <map>

#include "admin/api.h"
#include "admin/control_rules.h"
#include "admin/json_io.h"
#include "core/manager.h"

namespace varuzozor::admin {
namespace {

namespace json = boost::json;

json::object StatusJson(const Api& api) { return core::ToJson(api.mgr->Status()); }

json::array UsageJson(const Api& api) {
  json::array out;
  for (const core::AccountUsage& u : api.mgr->Usage()) out.push_back(core::ToJson(u));
  return out;
}

json::array BlockedJson(const Api& api) {
  json::array out;
  for (const guard::Block& b : api.mgr->Guard().Blocks()) out.push_back(b.ToJson());
  return out;
}

void Dashboard(const Api& api, Response& w) {
  json::array sessions;
  std::map<std::string, int64_t> counts;
  for (const session::Info& s : api.mgr->Sessions()) {
    ++counts[s.Protocol];
    sessions.push_back(session::ToJson(s));
  }
  json::object by_protocol;
  for (const auto& [protocol, n] : counts) by_protocol.emplace(protocol, n);
  json::array files;
  for (const core::FileEvent& f : api.mgr->RecentFiles()) files.push_back(core::ToJson(f));
  json::array webhooks;
  for (const hooks::Result& h : api.mgr->HookResults()) webhooks.push_back(hooks::ToJson(h));

  json::object o;
  o.emplace("sessions", std::move(sessions));
  o.emplace("counts", std::move(by_protocol));
  o.emplace("stats", core::ToJson(api.mgr->Stats()));
  // Since the program started: what a restart of the servers leaves standing.
  o.emplace("totals", core::ToJson(api.mgr->Totals()));
  o.emplace("blocked", BlockedJson(api));
  o.emplace("files", std::move(files));
  o.emplace("webhooks", std::move(webhooks));
  // Bandwidth: each account's current rate and limit, bytes per second.
  json::array rates;
  for (const rate::AccountRate& r : api.mgr->Rates()) {
    rates.push_back(json::object{{"username", r.account},
                                 {"upload_bytes_per_second", r.up},
                                 {"download_bytes_per_second", r.down},
                                 {"upload_limit_bytes_per_second", r.limit.up},
                                 {"download_limit_bytes_per_second", r.limit.down}});
  }
  o.emplace("rates", std::move(rates));
  o.emplace("usage", UsageJson(api));
  WriteJSON(w, 200, o);
}

void AuditTrail(const Api& api, Response& w, const Request& r) {
  std::size_t n = AuditLimit(QueryValue(r.query, "limit"));
  auto report = api.mgr->AuditTrail(n);
  if (!report.ok()) {
    WriteError(w, 500, report.status().message());
    return;
  }
  json::array entries;
  for (const audit::Entry& e : report->entries) entries.push_back(audit::ToJson(e));
  json::object o;
  o.emplace("entries", std::move(entries));
  o.emplace("chain", audit::ToJson(report->chain));
  WriteJSON(w, 200, o);
}

}  // namespace

void InstallControl(Handler& h, Api& api) {
  // Whether the sign-in form asks for a user name: the Manager knows the
  // administrators as they are now, also after a change on the command line.
  h.Handle("GET /api/app", [&api](Response& w, Request&) {
    json::object o;
    o.emplace("desktop", false);
    o.emplace("locked", false);
    o.emplace("lock_enabled", false);
    o.emplace("accounts", api.mgr->HasAdminUsers());
    WriteJSON(w, 200, o);
  });

  h.Handle("GET /api/status",
           [&api](Response& w, Request&) { WriteJSON(w, 200, StatusJson(api)); });

  // A failed start or stop is not an error answer: the status says what
  // happened. Both wait for servers and write the audit trail, which names a
  // start that failed as such, with its error, so the trail never claims
  // servers ran that did not.
  h.Handle("POST /api/start", [&api](Response& w, Request& r) {
    base::Status err = api.mgr->Start();
    if (err.ok()) {
      Record(api, r, "servers_started");
    } else {
      Record(api, r, "servers_start_failed", std::string(err.message()));
    }
    WriteJSON(w, 200, StatusJson(api));
  });
  h.Handle("POST /api/stop", [&api](Response& w, Request& r) {
    (void)api.mgr->Stop();
    Record(api, r, "servers_stopped");
    WriteJSON(w, 200, StatusJson(api));
  });

  h.Handle("GET /api/dashboard", [&api](Response& w, Request&) { Dashboard(api, w); });
  // Apart from the dashboard: an hour of points is larger than the rest of it.
  h.Handle("GET /api/throughput", [&api](Response& w, Request&) {
    WriteJSON(w, 200, core::ToJson(api.mgr->Throughput()));
  });

  h.Handle("POST /api/sessions/{id}/disconnect", [&api](Response& w, Request& r) {
    std::string id(r.Param("id"));
    if (!api.mgr->Disconnect(id)) {
      WriteError(w, 404, "no such session; it may have ended already");
      return;
    }
    Record(api, r, "session_disconnected", id);
    WriteJSON(w, 200, json::object{{"disconnected", id}});
  });

  h.Handle("GET /api/blocked", [&api](Response& w, Request&) {
    WriteJSON(w, 200, json::object{{"blocked", BlockedJson(api)}});
  });

  h.Handle("POST /api/unblock", [&api](Response& w, Request& r) {
    std::string address;
    if (!ReadJSON(w, r, {{"address", &address}})) return;
    (void)api.mgr->Guard().Unblock(address);
    Record(api, r, "address_unblocked", address);
    WriteJSON(w, 200, json::object{{"blocked", BlockedJson(api)}});
  });

  h.Handle("GET /api/me", [](Response& w, Request& r) {
    Session s = Sess(r);
    WriteJSON(w, 200, json::object{{"username", s.user}, {"role", s.role}});
  });

  // Storage: every account's quota and usage; a scan of one account's home
  // (or of every home) checks the running count against the disk.
  h.Handle("GET /api/usage", [&api](Response& w, Request&) {
    WriteJSON(w, 200, json::object{{"accounts", UsageJson(api)}});
  });
  h.Handle("POST /api/usage/scan", [&api](Response& w, Request& r) {
    std::string username;
    if (!ReadJSON(w, r, {{"username", &username}})) return;
    auto queued = api.mgr->ScanUsage(username);
    if (!queued.ok()) {
      WriteError(w, 404, queued.status().message());
      return;
    }
    Record(api, r, "usage_scanned", username);
    WriteJSON(w, 200, json::object{{"queued", *queued}});
  });

  // Reads the whole trail to check its chain.
  h.Handle("GET /api/audit", [&api](Response& w, Request& r) { AuditTrail(api, w, r); });
}

}  // namespace varuzozor::admin
