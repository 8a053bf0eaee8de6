// The endpoints that list and revoke the web entry's share links. A link is
// named by the hash of its id (its "ref"); the id itself is never stored, so
// it can't be answered here.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "admin/api.h"
#include "admin/gate.h"
#include "admin/json_io.h"
#include "base/timefmt.h"
#include "core/manager.h"
#include "web/shares.h"

namespace varuzozor::admin {
namespace {

namespace json = boost::json;

std::string TimeText(base::SysTime t) { return base::FormatRFC3339Nano(base::UtcTimestamp(t)); }

// The process's one table of links of the data folder in use now; the web
// entry, when it runs, holds the same one.
base::Result<std::shared_ptr<web::Shares>> Table(const Api& api) {
  auto dir = api.mgr->DataPath();
  if (!dir.ok()) return dir.status();
  return web::Shares::Shared(*dir + "/shares.json");
}

json::object ShareJson(const web::Share& s, base::SysTime now) {
  bool used_up = s.max_uses > 0 && s.uses >= s.max_uses;
  return json::object{{"ref", s.hash},
                      {"username", s.user},
                      {"path", s.path},
                      {"kind", s.kind},
                      {"created", TimeText(s.created)},
                      {"expires", TimeText(s.expires)},
                      {"password", !s.password_hash.empty()},
                      {"uses", s.uses},
                      {"max_uses", s.max_uses},
                      {"revoked", s.revoked},
                      {"expired", !s.revoked && (now >= s.expires || used_up)}};
}

void ListShares(const Api& api, Response& w) {
  auto table = Table(api);
  if (!table.ok()) return WriteError(w, 500, table.status().message());
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  json::array list;
  for (const web::Share& s : (*table)->List("", /*revoked_too=*/true)) {
    list.push_back(ShareJson(s, now));
  }
  WriteJSON(w, 200, json::object{{"shares", std::move(list)}});
}

void RevokeShare(const Api& api, Response& w, Request& r) {
  std::string ref(r.Param("id"));
  auto table = Table(api);
  if (!table.ok()) return WriteError(w, 500, table.status().message());
  // Told apart from a failed write: a link that is not there (or no longer
  // usable by revoking) is the caller's mistake, not the server's.
  bool known = false;
  for (const web::Share& s : (*table)->List("")) known = known || s.hash == ref;
  if (!known) return WriteError(w, 404, "no such link; it may have been revoked already");
  auto gone = (*table)->Revoke(ref, "");
  if (!gone.ok()) return WriteError(w, 500, gone.status().message());
  Record(api, r, "share_revoked", gone->user + ":" + gone->path + " (" + gone->kind + ")");
  api.log.Info("share_revoked", {{"share", gone->hash},
                                 {"user", gone->user},
                                 {"path", gone->path},
                                 {"admin", Actor(r)},
                                 {"remote", r.remote}});
  WriteJSON(w, 200, json::object{{"revoked", gone->hash}});
}

}  // namespace

void InstallShares(Handler& h, Api& api) {
  h.Handle("GET /api/shares", [&api](Response& w, Request&) { ListShares(api, w); });
  h.Handle("DELETE /api/shares/{id}", [&api](Response& w, Request& r) { RevokeShare(api, w, r); });
}

}  // namespace varuzozor::admin
