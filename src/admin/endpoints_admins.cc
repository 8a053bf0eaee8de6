// The endpoints of the named administrators.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "admin/api.h"
#include "admin/auth.h"
#include "admin/control_rules.h"
#include "admin/json_io.h"
#include "base/password.h"
#include "core/manager.h"

namespace varuzozor::admin {
namespace {

namespace json = boost::json;

constexpr std::size_t kMinPasswordBytes = 8;

bool ValidRole(std::string_view role) {
  return role == "administrator" || role == "operator" || role == "viewer";
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

void WriteList(const Api& api, Response& w) {
  json::array admins;
  for (const core::AdminInfo& a : api.mgr->AdminUsers()) admins.push_back(core::ToJson(a));
  json::object o;
  o.emplace("admins", std::move(admins));
  o.emplace("max", kMaxAdminUsers);
  WriteJSON(w, 200, o);
}

// The answer to a failed account change.
void AdminError(Response& w, const base::Status& err) {
  if (base::Is(err, core::kErrInvalidConfig)) {
    WriteError(w, 400, ErrorAfterInvalid(err));
  } else if (base::Is(err, core::kErrNoSuchAdmin)) {
    WriteError(w, 404, "no such administrator");
  } else {
    WriteError(w, 500, err.message());
  }
}

void PostAdmin(const Api& api, Response& w, const Request& r) {
  std::string username, password, role;
  if (!ReadJSON(w, r, {{"username", &username}, {"password", &password}, {"role", &role}})) {
    return;
  }
  username = TrimSpace(username);
  if (password.size() < kMinPasswordBytes) {
    WriteError(w, 400, "the password needs at least 8 characters");
    return;
  }
  if (!ValidRole(role)) {
    WriteError(w, 400, "the role must be administrator, operator or viewer");
    return;
  }
  if (username.empty() || api.mgr->LookupAdmin(username)) {
    WriteError(w, 400, "that name is taken or empty");
    return;
  }
  auto hash = base::BcryptHash(password);
  if (!hash.ok()) {
    AdminError(w, hash.status());
    return;
  }
  if (base::Status s = api.mgr->AddAdmin(username, *hash, role); !s.ok()) {
    AdminError(w, s);
    return;
  }
  Record(api, r, "admin_created", username + " (" + role + ")");
  WriteList(api, w);
}

void PutAdmin(const Api& api, Response& w, const Request& r) {
  std::string name(r.Param("name"));
  std::string password, role;
  if (!ReadJSON(w, r, {{"password", &password}, {"role", &role}})) return;
  if (!role.empty() && !ValidRole(role)) {
    WriteError(w, 400, "the role must be administrator, operator or viewer");
    return;
  }
  std::string hash;
  if (!password.empty()) {
    if (password.size() < kMinPasswordBytes) {
      WriteError(w, 400, "the password needs at least 8 characters");
      return;
    }
    auto h = base::BcryptHash(password);
    if (!h.ok()) {
      WriteError(w, 500, h.status().message());
      return;
    }
    hash = std::move(h).value();
  }
  std::string old_role;
  if (auto current = api.mgr->LookupAdmin(name); current && !current->Username.empty()) {
    old_role = current->Role;
  }
  if (base::Status s = api.mgr->UpdateAdmin(name, role, hash); !s.ok()) {
    AdminError(w, s);
    return;
  }
  // Whatever changed, the account signs in again.
  api.auth->DropSessions(name, password.empty() ? "role_changed" : "password_changed");
  std::vector<audit::Change> changes;
  if (!role.empty() && role != old_role) changes.push_back({"role", old_role, role});
  if (!password.empty()) changes.push_back({"password", "", "(changed)"});
  Record(api, r, "admin_changed", name, std::move(changes));
  WriteList(api, w);
}

void DeleteAdmin(const Api& api, Response& w, const Request& r) {
  std::string name(r.Param("name"));
  if (base::Status s = api.mgr->RemoveAdmin(name); !s.ok()) {
    AdminError(w, s);
    return;
  }
  api.auth->DropSessions(name, "removed");
  Record(api, r, "admin_removed", name);
  WriteList(api, w);
}

// Any signed-in administrator, the main one included, changes their own
// password: the current one is asked for (a wrong one counts against the
// address like a wrong sign-in), every session of the account ends, and this
// browser gets a new one.
void ChangeOwnPassword(const Api& api, Response& w, const Request& r) {
  std::string old_password, new_password;
  if (!ReadJSON(w, r, {{"old_password", &old_password}, {"new_password", &new_password}})) {
    return;
  }
  if (!api.auth->CheckRate(w, r)) return;
  const Session me = Sess(r);
  std::optional<core::AdminLookup> a = api.mgr->LookupAdmin(me.user);
  if (!a || !base::BcryptCompare(a->PasswordHash, old_password)) {
    api.auth->Failed(r);
    WriteError(w, 403, "the current password is wrong");
    return;
  }
  if (new_password.size() < kMinPasswordBytes) {
    WriteError(w, 400, "the password needs at least 8 characters");
    return;
  }
  auto hash = base::BcryptHash(new_password);
  if (!hash.ok()) {
    WriteError(w, 500, hash.status().message());
    return;
  }
  base::Status s = me.user.empty() ? api.mgr->SetMainPassword(*hash)
                                   : api.mgr->UpdateAdmin(me.user, "", *hash);
  if (!s.ok()) {
    AdminError(w, s);
    return;
  }
  api.auth->DropSessions(me.user, "password_changed");
  Record(api, r, "admin_changed", me.user.empty() ? "administrator" : me.user,
         {{"password", "", "(changed)"}});
  base::Result<std::string> id = api.auth->NewSession(a->Username, a->Role, *hash);
  if (id.ok()) w.headers.Set("Set-Cookie", SessionCookieHeader(*id, api.secure));
  WriteJSON(w, 200, boost::json::object{{"changed", true}, {"signed_in", id.ok()}});
}

}  // namespace

void InstallAdmins(Handler& h, Api& api) {
  h.Handle("POST /api/me/password",
           [&api](Response& w, Request& r) { ChangeOwnPassword(api, w, r); });
  h.Handle("GET /api/admins", [&api](Response& w, Request&) { WriteList(api, w); });
  // bcrypt and a file write each.
  h.Handle("POST /api/admins", [&api](Response& w, Request& r) { PostAdmin(api, w, r); });
  h.Handle("PUT /api/admins/{name}", [&api](Response& w, Request& r) { PutAdmin(api, w, r); });
  h.Handle("DELETE /api/admins/{name}",
           [&api](Response& w, Request& r) { DeleteAdmin(api, w, r); });
}

}  // namespace varuzozor::admin
