// The endpoints of sign-in, sign-out and the second factor.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "admin/api.h"
#include "admin/auth.h"
#include "admin/json_io.h"
#include "base/password.h"
#include "core/manager.h"
#include "totp/totp.h"

namespace varuzozor::admin {
namespace {

namespace json = boost::json;

constexpr std::string_view kNotSignedIn = "not signed in";

std::string Trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

void TooMany(Response& w, std::chrono::duration<double> wait, std::string_view message) {
  w.headers.Set("Retry-After", RetryAfter(wait));
  WriteError(w, 429, message);
}

void NeedCode(Response& w, std::string_view message) {
  json::object o;
  o["error"] = message;
  o["mfa_required"] = true;
  WriteJSON(w, 401, o);
}

// The password check costs one bcrypt comparison whatever the account: an
// unknown name, or one whose stored hash is not usable, is compared against
// the dummy hash and never matches.
bool PasswordMatches(const Auth& auth, const std::optional<core::AdminLookup>& a,
                     std::string_view password) {
  if (a && base::IsBcryptHash(a->PasswordHash))
    return base::BcryptCompare(a->PasswordHash, password);
  base::BcryptCompare(auth.dummy(), password);
  return false;
}

json::object MfaStatus(Api& api, const std::string& user) {
  std::optional<core::AdminLookup> a = api.mgr->LookupAdmin(user);
  json::object o;
  o["enabled"] = a && !a->TotpSecret.empty();
  o["recovery_left"] = a ? a->RecoveryCodesLeft : 0;
  return o;
}

void LoginFailed(Api& api, Request& r, const std::string& remote, std::string target,
                 bool wrong_code) {
  if (wrong_code) {
    api.log.Warn("admin_login_failed", {{"remote", remote}, {"reason", "wrong code"}});
  } else {
    api.log.Warn("admin_login_failed", {{"remote", remote}});
  }
  r.actor = std::string(kNotSignedIn);
  Record(api, r, "login_failed", std::move(target));
  r.actor.clear();
}

void Login(Api& api, Response& w, Request& r) {
  Auth& auth = *api.auth;
  const std::string remote = RemoteHost(r.remote);
  constexpr std::string_view kLocked = "too many wrong passwords; try again in a minute";
  Auth::Admission by_address = auth.AdmitKey(remote, kAddressLimit);
  if (!by_address.ok()) return TooMany(w, by_address.wait, kLocked);

  std::string username, password, code;
  if (!ReadJSON(w, r, {{"username", &username}, {"password", &password}, {"code", &code}})) {
    return;
  }
  const std::string name = Trimmed(username);
  const std::string user_key = UserKey(name);
  Auth::Admission by_user = auth.AdmitKey(user_key, kUserLimit);
  if (!by_user.ok()) return TooMany(w, by_user.wait, kLocked);

  std::optional<core::AdminLookup> a = api.mgr->LookupAdmin(name);
  if (!PasswordMatches(auth, a, password)) {
    auth.RecordFailure(remote);
    auth.RecordFailure(user_key);
    LoginFailed(api, r, remote, name, false);
    return WriteError(w, 401, "wrong password");
  }

  if (!a->TotpSecret.empty()) {
    switch (auth.CheckSecondFactor(a->Username, a->TotpSecret, code)) {
      case Factor::kNone:
        // The password was right: asking for the code is no failure.
        return NeedCode(w, "enter the code from your authenticator app");
      case Factor::kWrong:
        auth.RecordFailure(remote);
        auth.RecordFailure(user_key);
        LoginFailed(api, r, remote, "wrong code", true);
        return NeedCode(w, "wrong code");
      case Factor::kAccepted:
        break;
    }
  }

  base::Result<std::string> id = auth.NewSession(a->Username, a->Role, a->PasswordHash);
  if (!id.ok()) {
    api.log.Error("admin_session_failed", {{"remote", remote}, {"error", id.status().message()}});
    return WriteError(w, 500, "could not create a session");
  }
  if (name.empty()) auth.ClearFailures(remote);
  auth.ClearFailures(user_key);

  r.session = Session{{}, a->Username, a->Role, ""};
  Record(api, r, "login");
  w.headers.Set("Set-Cookie", SessionCookieHeader(*id, api.secure));
  api.log.Info("admin_login", {{"remote", remote}});
  WriteJSON(w, 200, core::ToJson(api.mgr->Status()));
}

void Logout(Api& api, Response& w, Request& r) {
  api.auth->EndSession(r);
  w.headers.Set("Set-Cookie", SessionCookieHeader("", api.secure));
  WriteJSON(w, 200, json::object());
}

void MfaSetup(Api& api, Response& w, Request& r) {
  const std::string user = Sess(r).user;
  std::optional<core::AdminLookup> a = api.mgr->LookupAdmin(user);
  if (a && !a->TotpSecret.empty()) {
    return WriteError(w, 409,
                      "two-factor sign-in is already on; turn it off first to set it up again");
  }
  base::Result<std::string> secret = totp::NewSecret();
  if (!secret.ok()) return WriteError(w, 500, "could not make a secret");
  api.auth->SetPending(user, *secret);
  json::object o;
  o["secret"] = *secret;
  o["uri"] = totp::URI("Tarnwick", "administrator", *secret);
  WriteJSON(w, 200, o);
}

void MfaEnable(Api& api, Response& w, Request& r) {
  if (!api.auth->CheckRate(w, r)) return;
  std::string code;
  if (!ReadJSON(w, r, {{"code", &code}})) return;
  const std::string user = Sess(r).user;
  std::string secret;
  switch (api.auth->TakePending(user, code, &secret)) {
    case Pending::kExpired:
      return WriteError(w, 400, "start the setup again: the secret has expired");
    case Pending::kWrong:
      api.auth->Failed(r);
      return WriteError(w, 400,
                        "that code is not right; check the clock of your phone and try the next "
                        "one");
    case Pending::kAccepted:
      break;
  }
  base::Result<std::vector<std::string>> codes = NewRecoveryCodes();
  if (!codes.ok()) return WriteError(w, 500, codes.status().message());
  std::vector<std::string> hashes;
  for (const std::string& c : *codes) hashes.push_back(RecoveryHash(c));
  if (base::Status s = api.mgr->SetAdminMFA(user, secret, std::move(hashes)); !s.ok()) {
    return WriteError(w, 500, s.message());
  }
  Record(api, r, "mfa_enabled");
  json::array list;
  for (const std::string& c : *codes) list.emplace_back(c);
  json::object o;
  o["recovery_codes"] = std::move(list);
  o["status"] = MfaStatus(api, user);
  WriteJSON(w, 200, o);
}

void MfaDisable(Api& api, Response& w, Request& r) {
  Auth& auth = *api.auth;
  Auth::Admission by_address = auth.AdmitKey(RemoteHost(r.remote), kAddressLimit);
  if (!by_address.ok()) {
    return TooMany(w, by_address.wait, "too many wrong passwords or codes; try again in a minute");
  }
  std::string password, code;
  if (!ReadJSON(w, r, {{"password", &password}, {"code", &code}})) return;
  const std::string user = Sess(r).user;
  std::optional<core::AdminLookup> a = api.mgr->LookupAdmin(user);
  if (!a || a->TotpSecret.empty()) return WriteJSON(w, 200, MfaStatus(api, user));
  if (!PasswordMatches(auth, a, password) ||
      auth.CheckSecondFactor(a->Username, a->TotpSecret, code) != Factor::kAccepted) {
    auth.Failed(r);
    return WriteError(w, 401, "wrong password or code");
  }
  if (base::Status s = api.mgr->SetAdminMFA(a->Username, "", {}); !s.ok()) {
    return WriteError(w, 500, s.message());
  }
  Record(api, r, "mfa_disabled");
  WriteJSON(w, 200, MfaStatus(api, user));
}

}  // namespace

void InstallSignIn(Handler& h, Api& api) {
  // bcrypt and the configuration file keep these off the network threads.
  h.Handle("POST /api/login", [&api](Response& w, Request& r) { Login(api, w, r); });
  h.Handle("POST /api/logout", [&api](Response& w, Request& r) { Logout(api, w, r); });
  h.Handle("GET /api/mfa",
           [&api](Response& w, Request& r) { WriteJSON(w, 200, MfaStatus(api, Sess(r).user)); });
  h.Handle("POST /api/mfa/setup", [&api](Response& w, Request& r) { MfaSetup(api, w, r); });
  h.Handle("POST /api/mfa/enable", [&api](Response& w, Request& r) { MfaEnable(api, w, r); });
  h.Handle("POST /api/mfa/disable", [&api](Response& w, Request& r) { MfaDisable(api, w, r); });
}

}  // namespace varuzozor::admin
