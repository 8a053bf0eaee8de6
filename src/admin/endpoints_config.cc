// The endpoints of the configuration and the directory test.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "admin/api.h"
#include "admin/auth.h"
#include "admin/control_rules.h"
#include "admin/json_io.h"
#include "auth/auth.h"
#include "base/encoding.h"
#include "base/json.h"
#include "core/manager.h"

namespace varuzozor::admin {
namespace {

namespace json = boost::json;

// A view as the JSON the API sends (the file's encoding read back, so that
// numbers keep their exact form).
json::value ViewJson(const config::Config& view) {
  auto v = base::ParseJson(config::Encode(view));
  return v.ok() ? std::move(v).value() : json::value(json::object());
}

// Whether the caller may see webhook addresses only in their hidden form.
bool SeesHiddenURLs(const Request& r) {
  if (!r.token_scope.empty()) return r.token_scope == core::kScopeRead;
  return r.session && r.session->role == "viewer";
}

// Which list sections the body carries; keys match without regard to case as
// a fallback, as the decoder matches them.
SentLists ListsIn(const json::value& body) {
  SentLists sent;
  if (!body.is_object()) return sent;
  for (const auto& kv : body.get_object()) {
    if (kv.value().is_null()) continue;
    if (base::EqualFoldAscii(kv.key(), "hooks")) sent.hooks = true;
    if (base::EqualFoldAscii(kv.key(), "commands")) sent.commands = true;
  }
  return sent;
}

void GetConfig(const Api& api, Response& w, const Request& r) {
  config::Config view = api.mgr->View();
  // The tag of the view as it is, so every reader compares the same tag.
  w.headers.Set("ETag", core::ConfigTag(view));
  if (SeesHiddenURLs(r)) view = WithHookURLs(std::move(view), HiddenURL);
  WriteJSON(w, 200, ViewJson(view));
}

void PutConfig(const Api& api, Response& w, const Request& r) {
  config::Config next;
  SentLists sent;
  bool read = ReadJSON(w, r, [&](const json::value& v) -> base::Status {
    auto decoded = config::Decode(base::ToJson(v));
    if (!decoded.ok()) return decoded.status();
    next = std::move(decoded).value();
    sent = ListsIn(v);
    return {};
  });
  if (!read) return;

  std::string if_match(r.headers.Get("If-Match"));
  bool token = !r.token_scope.empty();
  core::ApplyOptions options;
  options.sent.hooks = sent.hooks;
  options.sent.commands = sent.commands;
  options.audit_url = AuditURL;
  // Runs, serialized with every other change, against the view the change
  // replaces, so that the tag comparison and the change are one step.
  options.check = [&, next_copy = next](const config::Config& view) -> base::Status {
    if (!if_match.empty() && if_match != core::ConfigTag(view)) {
      return base::Error(core::kErrSettingsChanged);
    }
    if (token && ChangesReserved(next_copy, sent, view)) {
      return base::Error(core::kErrReservedSettings);
    }
    return {};
  };
  core::ApplyReport report;
  base::Status s = api.mgr->ApplyIf(std::move(next), options, &report);
  if (!s.ok()) {
    if (base::Is(s, core::kErrSettingsChanged)) {
      WriteError(w, 409,
                 "the settings changed since they were read; read them again and repeat the "
                 "change");
    } else if (base::Is(s, core::kErrReservedSettings)) {
      WriteError(w, 403,
                 "changing the commands, the central settings, the cluster, the servers, the "
                 "webhooks, the email or the directory needs the signed-in administrator, not "
                 "an API token");
    } else if (base::Is(s, core::kErrInvalidConfig)) {
      WriteError(w, 400, ErrorAfterInvalid(s));
    } else {
      WriteError(w, 500, s.message());
    }
    return;
  }

  // The configuration this change committed, not a second read: another
  // change may follow at once.
  Record(api, r, "config_saved", "", std::move(report.changes));
  w.headers.Set("ETag", report.tag);
  json::object o;
  o.emplace("config", ViewJson(report.view));
  o.emplace("status", core::ToJson(api.mgr->Status()));
  WriteJSON(w, 200, o);
}

void LDAPTest(const Api& api, Response& w, const Request& r) {
  if (!api.auth->CheckRate(w, r)) return;
  std::string username, password;
  if (!ReadJSON(w, r, {{"username", &username}, {"password", &password}})) return;
  auto result = api.mgr->TestLDAP(username, password);
  // Tried, whatever came of it; a failed test is no failed sign-in.
  Record(api, r, "ldap_tested", username);
  json::object o;
  if (!result.ok()) {
    const base::Status& err = result.status();
    std::string reason = "bad_login";
    if (base::Is(err, core::kErrDirectoryOff)) {
      reason = "off";
    } else if (base::Is(err, auth::kErrNotPermitted)) {
      reason = "not_permitted";
    } else if (base::Is(err, auth::kErrDirectoryUnavailable)) {
      reason = "unavailable";
    }
    o.emplace("ok", false);
    o.emplace("reason", reason);
    WriteJSON(w, 200, o);
    return;
  }
  auto list = [](const std::vector<std::string>& items) {
    json::array a;
    for (const std::string& s : items) a.emplace_back(s);
    return a;
  };
  o.emplace("ok", true);
  if (!result->DN.empty()) o.emplace("dn", result->DN);
  if (!result->Groups.empty()) o.emplace("groups", list(result->Groups));
  if (!result->Home.empty()) o.emplace("home", result->Home);
  if (!result->Perms.empty()) o.emplace("permissions", list(result->Perms));
  WriteJSON(w, 200, o);
}

}  // namespace

void InstallConfig(Handler& h, Api& api) {
  h.Handle("GET /api/config", [&api](Response& w, Request& r) { GetConfig(api, w, r); });
  // Hashes passwords, writes the file and may restart the servers.
  h.Handle("PUT /api/config", [&api](Response& w, Request& r) { PutConfig(api, w, r); });
  h.Handle("POST /api/ldap/test", [&api](Response& w, Request& r) { LDAPTest(api, w, r); });
}

}  // namespace varuzozor::admin
