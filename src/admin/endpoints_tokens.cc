// The endpoints that list, make and revoke API tokens. The stored hash of a
// token never leaves the Manager; the token text is answered once, when made.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "admin/api.h"
#include "admin/json_io.h"
#include "core/admin_model.h"
#include "core/manager.h"

namespace varuzozor::admin {
namespace {

namespace json = boost::json;

constexpr int kMaxTokens = 20;

json::object TokenList(Api& api) {
  json::array list;
  for (const core::TokenInfo& t : api.mgr->ListTokens()) list.push_back(core::ToJson(t));
  json::object o;
  o["tokens"] = std::move(list);
  o["max"] = kMaxTokens;
  return o;
}

void PostToken(Api& api, Response& w, Request& r) {
  std::string label, scope;
  if (!ReadJSON(w, r, {{"label", &label}, {"scope", &scope}})) return;
  auto made = api.mgr->CreateToken(label, scope);
  if (!made.ok()) {
    if (base::Is(made.status(), core::kErrInvalidConfig)) {
      return WriteError(w, 400, ErrorAfterInvalid(made.status()));
    }
    return WriteError(w, 500, made.status().message());
  }
  const core::TokenInfo& info = made->second;
  Record(api, r, "api_token_created", info.Label + " (" + info.ID + ", " + info.Scope + ")");
  json::object o;
  o["token"] = made->first;
  o["info"] = core::ToJson(info);
  WriteJSON(w, 200, o);
}

void DeleteToken(Api& api, Response& w, Request& r) {
  std::string id(r.Param("id"));
  base::Result<bool> gone = api.mgr->RevokeToken(id);
  if (!gone.ok()) return WriteError(w, 500, gone.status().message());
  if (!*gone) return WriteError(w, 404, "no such token");
  Record(api, r, "api_token_revoked", id);
  WriteJSON(w, 200, TokenList(api));
}

}  // namespace

void InstallTokens(Handler& h, Api& api) {
  h.Handle("GET /api/tokens", [&api](Response& w, Request&) { WriteJSON(w, 200, TokenList(api)); });
  // Making and revoking rewrite the configuration file.
  h.Handle("POST /api/tokens", [&api](Response& w, Request& r) { PostToken(api, w, r); });
  h.Handle("DELETE /api/tokens/{id}", [&api](Response& w, Request& r) { DeleteToken(api, w, r); });
}

}  // namespace varuzozor::admin
