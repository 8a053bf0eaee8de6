// The status, control, configuration and administrator endpoints, driven
// through the handler with a real Manager on a temporary configuration file
// and sessions and tokens from a fake sign-in (no sockets).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <map>
#include <set>

#include "admin/api.h"
#include "admin/auth.h"
#include "admin/control_rules.h"
#include "admin/handler.h"
#include "admin/json_io.h"
#include "admin/routes.h"
#include "admin/test_page.h"
#include "base/digest.h"
#include "base/encoding.h"
#include "base/json.h"
#include "core/model_test_util.h"
#include "web/shares.h"

namespace varuzozor::admin {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Fields = std::vector<std::pair<std::string, std::string>>;

const std::pair<std::string, std::string> kJSON{"Content-Type", "application/json"};
const std::pair<std::string, std::string> kAdmin{"Cookie", "quellane_session=admin"};
const std::pair<std::string, std::string> kOperator{"Cookie", "quellane_session=op"};
const std::pair<std::string, std::string> kViewer{"Cookie", "quellane_session=viewer"};
const std::pair<std::string, std::string> kFull{"Authorization", "Bearer full-token"};
const std::pair<std::string, std::string> kRead{"Authorization", "Bearer read-token"};

constexpr char kHookURL[] = "https://hooks.example/in/abc?k=1";

class EndpointsTest : public testing::PageTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    cfg_.hooks = {{kHookURL, {"upload"}, "hook-secret", false, false, ""}};
    config::CommandConfig scan;
    scan.name = "scan";
    scan.events = {"upload"};
    scan.path = "/bin/true";
    cfg_.commands = {scan};
  }

  // Builds the Manager from cfg_ and the handler around it.
  void Build() {
    core::Manager& m = Make();
    sign_in_->sessions["admin"] = Session{{}, "", "administrator", ""};
    sign_in_->sessions["op"] = Session{{}, "Alice", "operator", ""};
    sign_in_->sessions["viewer"] = Session{{}, "victor", "viewer", ""};
    sign_in_->tokens["full-token"] = TokenGrant{"deploy", "full"};
    sign_in_->tokens["read-token"] = TokenGrant{"monitor", "read"};
    Wire(m);
  }

  Response Do(std::string method, std::string target, Fields headers = {}, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    r.body = std::move(body);
    r.remote = "192.0.2.7:50123";
    return Serve(std::move(r));
  }

  static json::value Body(const Response& w) {
    boost::system::error_code ec;
    json::value v = json::parse(w.body, ec);
    EXPECT_FALSE(ec) << w.body;
    return v;
  }
  static std::string Error(const Response& w) {
    json::value v = Body(w);
    if (!v.is_object() || !v.as_object().contains("error")) return "";
    return std::string(v.at("error").as_string());
  }

  // The newest audit entries, newest first.
  std::vector<audit::Entry> Trail() {
    auto report = mgr_->AuditTrail(100);
    EXPECT_TRUE(report.ok());
    return report.ok() ? report->entries : std::vector<audit::Entry>{};
  }

};

// Who may call what: each route for each kind of caller, with a body that
// passes the endpoint's own checks where it can.
TEST_F(EndpointsTest, RoutesByCaller) {
  Build();
  std::string view = Do("GET", "/api/config", {kAdmin}).body;
  constexpr int kSkip = 0;  // not tried (would reach outside this computer)
  struct Case {
    std::string method, target, body;
    int admin, op, viewer, full, none;
  };
  const Case cases[] = {
      {"GET", "/api/status", "", 200, 200, 200, 200, 401},
      {"GET", "/api/dashboard", "", 200, 200, 200, 200, 401},
      {"GET", "/api/throughput", "", 200, 200, 200, 200, 401},
      {"GET", "/api/blocked", "", 200, 200, 200, 200, 401},
      {"GET", "/api/config", "", 200, 200, 200, 200, 401},
      {"GET", "/api/me", "", 200, 200, 200, 403, 401},
      {"GET", "/api/connect", "", 200, 200, 200, 403, 401},
      {"GET", "/api/audit", "", 200, 403, 403, 200, 401},
      {"GET", "/api/admins", "", 200, 403, 403, 403, 401},
      {"POST", "/api/start", "{}", 200, 200, 403, 200, 401},
      {"POST", "/api/stop", "{}", 200, 200, 403, 200, 401},
      {"POST", "/api/unblock", R"({"address":"192.0.2.9"})", 200, 200, 403, 200, 401},
      {"POST", "/api/sessions/gone/disconnect", "{}", 404, 404, 403, 404, 401},
      {"PUT", "/api/config", view, 200, 403, 403, 200, 401},
      {"POST", "/api/ldap/test", R"({"username":"x","password":"y"})", 200, 403, 403, 403, 401},
      {"POST", "/api/admins", R"({"username":"x","password":"short","role":"viewer"})", 400, 403,
       403, 403, 401},
      {"PUT", "/api/admins/Alice", R"({"role":"operator"})", 200, 403, 403, 403, 401},
      {"DELETE", "/api/admins/nobody", "{}", 404, 403, 403, 403, 401},
      {"POST", "/api/connect/public-ip", "{}", kSkip, 403, 403, 403, 401},
  };
  for (const Case& c : cases) {
    const std::pair<std::pair<std::string, std::string>, int> callers[] = {
        {kAdmin, c.admin},
        {kOperator, c.op},
        {kViewer, c.viewer},
        {kFull, c.full},
        {{"X-None", "1"}, c.none}};
    for (const auto& [who, want] : callers) {
      if (want == kSkip) continue;
      SCOPED_TRACE(c.method + " " + c.target + " as " + who.second);
      Response w = Do(c.method, c.target, {who, kJSON}, c.body);
      EXPECT_EQ(w.status, want) << w.body;
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    }
  }
}

// The start's check: with every endpoint installed each route has one; an
// endpoint under a name that is no route, or a route left without its
// endpoint, is refused by name.
TEST_F(EndpointsTest, EveryRouteHasItsEndpoint) {
  Build();
  base::Status s = handler_->CheckRoutes();
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_FALSE(handler_->Handle("GET /api/statuses", [](Response&, Request&) {}));
  s = handler_->CheckRoutes();
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("GET /api/statuses"));

  HandlerOptions opts;
  opts.config = *cfg_.admin;
  auto made = NewHandler(std::move(opts));
  ASSERT_TRUE(made.ok()) << made.status().message();
  InstallControl(**made, api_);
  s = (*made)->CheckRoutes();
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("has no endpoint"));
}

// With the real sign-in in front of every endpoint: neither a read token nor
// a viewer's session gets any route that writes, whatever its method.
TEST_F(EndpointsTest, ReadTokenAndViewerWriteNothing) {
  cfg_.admin->users.push_back({"victor", core::TestHash("viewer-pw"), "viewer", "", {}});
  Build();
  auto auth = std::make_shared<Auth>(*mgr_, log_);
  ASSERT_TRUE(auth->Init().ok());
  HandlerOptions opts;
  opts.config = *cfg_.admin;
  opts.sign_in = auth;
  opts.log = log_;
  auto made = NewHandler(std::move(opts));
  ASSERT_TRUE(made.ok()) << made.status().message();
  std::unique_ptr<Handler> page = std::move(made).value();
  Api api = api_;
  api.auth = auth.get();
  InstallAll(*page, api);

  auto token = mgr_->CreateToken("monitor", "read");
  ASSERT_TRUE(token.ok());
  auto viewer = auth->NewSession("victor", "viewer", core::TestHash("viewer-pw"));
  ASSERT_TRUE(viewer.ok());
  json::object view = Body(Do("GET", "/api/config", {kAdmin})).as_object();
  view["security"].as_object()["max_connections"] = 7;
  const std::string file = FileText();
  const std::size_t audited = Trail().size();
  // Routes of any role; a viewer calling them changes only their own session.
  const std::set<std::string> own = {"POST /api/logout", "POST /api/mfa/setup",
                                     "POST /api/mfa/enable", "POST /api/mfa/disable",
                                     "POST /api/me/password"};
  std::set<std::string> methods;
  for (const Route& route : Routes()) {
    std::string pattern(route.pattern);
    std::size_t blank = pattern.find(' ');
    if (!route.sign_in || blank == std::string::npos || pattern.substr(0, blank) == "GET") {
      continue;
    }
    std::string method = pattern.substr(0, blank), target = pattern.substr(blank + 1);
    // The path values name what exists, so that a slip would change something.
    for (auto [param, value] : {std::pair<std::string, std::string>{"{name}", "Alice"},
                                {"{id}", token->second.ID}}) {
      if (std::size_t at = target.find(param); at != std::string::npos) {
        target.replace(at, param.size(), value);
      }
    }
    std::string body = pattern == "PUT /api/config" ? base::ToJson(view) : "{}";
    auto call = [&](const Fields& headers) {
      Request r;
      r.method = method;
      r.target = target;
      for (const auto& [k, v] : headers) r.headers.Add(k, v);
      r.body = body;
      r.remote = "192.0.2.7:50123";
      Response w;
      page->Route(r);
      page->Serve(w, r);
      return w;
    };
    SCOPED_TRACE(pattern);
    methods.insert(method);
    Response w = call({{"Authorization", "Bearer " + token->first}});
    EXPECT_EQ(w.status, 403) << w.body;
    EXPECT_EQ(Error(w), TokenRoute(route.pattern)
                            ? "this API token is read-only"
                            : "this endpoint needs the signed-in administrator, not an API token");
    if (own.contains(pattern)) continue;
    w = call({kJSON, {"Cookie", "quellane_session=" + *viewer}});
    EXPECT_EQ(w.status, 403) << w.body;
    EXPECT_EQ(Error(w), "your role does not allow this");
  }
  EXPECT_EQ(methods, (std::set<std::string>{"DELETE", "POST", "PUT"}));
  EXPECT_EQ(FileText(), file);
  EXPECT_EQ(Trail().size(), audited);
  EXPECT_EQ(mgr_->ListTokens().size(), 1u);
}

TEST_F(EndpointsTest, StatusControlAndSessions) {
  Build();
  json::value st = Body(Do("GET", "/api/status", {kAdmin}));
  EXPECT_FALSE(st.at("running").as_bool());
  EXPECT_FALSE(st.as_object().contains("cluster"));
  EXPECT_FALSE(st.as_object().contains("central"));

  st = Body(Do("POST", "/api/start", {kOperator, kJSON}, "{}"));
  EXPECT_TRUE(st.at("running").as_bool());
  EXPECT_EQ(st.at("servers").as_array().size(), 1u);

  // A live session shows on the dashboard, counted by protocol, and is cut.
  fakes_.last()->AddSession("s1", "198.51.100.4:4000", "alice");
  json::value d = Body(Do("GET", "/api/dashboard", {kViewer}));
  ASSERT_EQ(d.at("sessions").as_array().size(), 1u);
  EXPECT_EQ(d.at("sessions").at(0).at("id").as_string(), "s1");
  EXPECT_EQ(d.at("counts").at("sftp").as_int64(), 1);
  for (const char* key : {"stats", "totals", "files", "webhooks"}) EXPECT_TRUE(d.as_object().contains(key));
  EXPECT_TRUE(d.at("blocked").is_array());
  // Bandwidth: every configured account with its rate and limit.
  const json::array& rates = d.at("rates").as_array();
  ASSERT_FALSE(rates.empty());
  for (const char* key : {"username", "upload_bytes_per_second", "download_bytes_per_second",
                          "upload_limit_bytes_per_second", "download_limit_bytes_per_second"}) {
    EXPECT_TRUE(rates.at(0).as_object().contains(key)) << key;
  }

  Response w = Do("POST", "/api/sessions/s1/disconnect", {kFull}, "");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Body(w).at("disconnected").as_string(), "s1");
  EXPECT_THAT(fakes_.last()->disconnected(), ::testing::ElementsAre("s1"));
  w = Do("POST", "/api/sessions/s2/disconnect", {kAdmin, kJSON}, "{}");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(Error(w), "no such session; it may have ended already");

  st = Body(Do("POST", "/api/stop", {kAdmin, kJSON}, "{}"));
  EXPECT_FALSE(st.at("running").as_bool());
  EXPECT_TRUE(Body(Do("GET", "/api/dashboard", {kAdmin})).at("sessions").as_array().empty());

  json::value me = Body(Do("GET", "/api/me", {kOperator}));
  EXPECT_EQ(me, json::parse(R"({"username":"Alice","role":"operator"})"));
  me = Body(Do("GET", "/api/me", {kAdmin}));
  EXPECT_EQ(me, json::parse(R"({"username":"","role":"administrator"})"));

  w = Do("POST", "/api/unblock", {kAdmin, kJSON}, R"({"address":"192.0.2.44"})");
  EXPECT_EQ(Body(w), json::parse(R"({"blocked":[]})"));

  // Newest first, each with its actor and target.
  std::vector<audit::Entry> t = Trail();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].Action, "address_unblocked");
  EXPECT_EQ(t[0].Target, "192.0.2.44");
  EXPECT_EQ(t[1].Action, "servers_stopped");
  EXPECT_EQ(t[2].Action, "session_disconnected");
  EXPECT_EQ(t[2].Target, "s1");
  EXPECT_EQ(t[2].Actor, "token:deploy");
  EXPECT_EQ(t[3].Action, "servers_started");
  EXPECT_EQ(t[3].Actor, "Alice (operator)");
  EXPECT_EQ(t[3].Remote, "192.0.2.7");

  // The limit as asked, and the chain check beside it.
  json::value a = Body(Do("GET", "/api/audit?limit=2", {kAdmin}));
  EXPECT_EQ(a.at("entries").as_array().size(), 2u);
  EXPECT_TRUE(a.at("chain").at("ok").as_bool());
  a = Body(Do("GET", "/api/audit?limit=abc", {kAdmin}));
  EXPECT_EQ(a.at("entries").as_array().size(), 4u);
}

// A start that fails is not audited as a start: the trail names the failure
// and its error, and a later good start is audited as one.
TEST_F(EndpointsTest, FailedStartIsAuditedAsFailed) {
  fakes_.listen_error[2222] = base::Error("address already in use");
  Build();
  json::value st = Body(Do("POST", "/api/start", {kAdmin, kJSON}, "{}"));
  EXPECT_FALSE(st.at("running").as_bool());
  std::vector<audit::Entry> t = Trail();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Action, "servers_start_failed");
  EXPECT_THAT(t[0].Target, HasSubstr("address already in use"));

  fakes_.listen_error.clear();
  (void)Do("POST", "/api/start", {kAdmin, kJSON}, "{}");
  t = Trail();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].Action, "servers_started");
}

TEST_F(EndpointsTest, AuditLimitText) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 100},
      {"abc", 100},
      {"0", 100},
      {"-5", 100},
      {"5", 5},
      {"1000", 1000},
      {"1001", 1000},
      {"5000", 1000},
      {"+7", 7},
      {"7x", 100},
      {"99999999999999999999", 100},
      {" 5", 100},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(AuditLimit(text), want) << text;
  EXPECT_EQ(QueryValue("a=1&limit=%35&limit=9", "limit"), "5");
  EXPECT_EQ(QueryValue("limits=3", "limit"), "");
}

TEST_F(EndpointsTest, ConfigTagGuardsChanges) {
  Build();
  Response first = Do("GET", "/api/config", {kAdmin});
  std::string tag = std::string(first.headers.Get("ETag"));
  ASSERT_EQ(tag.size(), 26u);
  json::value v = Body(first);
  EXPECT_EQ(v.at("hooks").at(0).at("url").as_string(), kHookURL);
  EXPECT_TRUE(v.at("hooks").at(0).at("has_secret").as_bool());
  EXPECT_FALSE(v.as_object().contains("admin"));

  v.at("security").as_object()["max_connections"] = 77;
  Response w = Do("PUT", "/api/config", {kAdmin, kJSON, {"If-Match", tag}}, base::ToJson(v));
  ASSERT_EQ(w.status, 200) << w.body;
  std::string tag2(w.headers.Get("ETag"));
  EXPECT_NE(tag2, tag);
  EXPECT_EQ(Body(w).at("config").at("security").at("max_connections").as_int64(), 77);
  EXPECT_TRUE(Body(w).at("status").as_object().contains("running"));
  EXPECT_EQ(std::string(Do("GET", "/api/config", {kAdmin}).headers.Get("ETag")), tag2);

  // A second writer who read before the change.
  std::string before = FileText();
  v.at("security").as_object()["max_connections"] = 88;
  w = Do("PUT", "/api/config", {kAdmin, kJSON, {"If-Match", tag}}, base::ToJson(v));
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(Error(w),
            "the settings changed since they were read; read them again and repeat the change");
  EXPECT_EQ(FileText(), before);
  // Without If-Match the change is applied regardless.
  w = Do("PUT", "/api/config", {kAdmin, kJSON}, base::ToJson(v));
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(FileConfig().security->max_connections, 88);
  // The hook kept its secret through both saves.
  EXPECT_EQ(FileConfig().hooks.at(0).secret, "hook-secret");

  // Validation problems come back without their leading words.
  v.at("servers").at(0).as_object()["port"] = 70000;
  w = Do("PUT", "/api/config", {kAdmin, kJSON}, base::ToJson(v));
  EXPECT_EQ(w.status, 400);
  EXPECT_THAT(Error(w), StartsWith("servers[0].port"));
  w = Do("PUT", "/api/config", {kAdmin, kJSON}, R"({"root":"/x","nonsense":1})");
  EXPECT_EQ(w.status, 400);
  EXPECT_THAT(Error(w), StartsWith("request body: "));

  // Each password costs a bcrypt hash: one change sets at most twenty.
  v.at("servers").at(0).as_object()["port"] = 2222;
  for (int i = 0; i < 21; ++i) {
    v.at("users").as_array().push_back(json::object{{"username", "u" + std::to_string(i)},
                                                    {"password", "password-" + std::to_string(i)},
                                                    {"permissions", json::array{"read"}}});
  }
  w = Do("PUT", "/api/config", {kAdmin, kJSON}, base::ToJson(v));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(Error(w), "users: at most 20 passwords can be set in one change");
  EXPECT_EQ(FileConfig().users.size(), 2u);
}

TEST_F(EndpointsTest, ViewersSeeHiddenWebhookAddresses) {
  Build();
  Response admin = Do("GET", "/api/config", {kAdmin});
  for (const auto& who : {kViewer, kRead}) {
    Response w = Do("GET", "/api/config", {who});
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("ETag"), admin.headers.Get("ETag"));
    EXPECT_EQ(Body(w).at("hooks").at(0).at("url").as_string(), "https://hooks.example/…");
    EXPECT_THAT(w.body, ::testing::Not(HasSubstr("/in/abc")));
  }
  for (const auto& who : {kOperator, kFull}) {
    EXPECT_EQ(Body(Do("GET", "/api/config", {who})).at("hooks").at(0).at("url").as_string(),
              kHookURL);
  }
}

TEST_F(EndpointsTest, TokensMayNotChangeReservedSections) {
  Build();
  json::object v = Body(Do("GET", "/api/config", {kFull})).as_object();

  // Users change; everything else goes back as read.
  json::object bob{{"username", "bob"},
                   {"password", "bob-password"},
                   {"home", "bob"},
                   {"permissions", json::array{"read", "list"}}};
  v["users"].as_array().push_back(bob);
  Response w = Do("PUT", "/api/config", {kFull}, base::ToJson(v));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(FileConfig().users.size(), 3u);

  // Leaving out the sections a token may leave out keeps them.
  json::object trimmed = Body(Do("GET", "/api/config", {kFull})).as_object();
  for (const char* k : {"commands", "central", "cluster", "log"}) trimmed.erase(k);
  w = Do("PUT", "/api/config", {kFull}, base::ToJson(trimmed));
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(FileConfig().commands.size(), 1u);

  const std::string reserved =
      "changing the commands, the central settings, the cluster, the servers, the webhooks, the "
      "email or the directory needs the signed-in administrator, not an API token";
  std::string before = FileText();
  struct Case {
    const char* name;
    std::function<void(json::object&)> edit;
  };
  const Case cases[] = {
      {"hooks left out", [](json::object& o) { o.erase("hooks"); }},
      {"hook edited", [](json::object& o) { o["hooks"].at(0).as_object()["disabled"] = true; }},
      {"commands emptied", [](json::object& o) { o["commands"] = json::array(); }},
      {"server port", [](json::object& o) { o["servers"].at(0).as_object()["port"] = 2223; }},
      {"root", [](json::object& o) { o["root"] = "/elsewhere"; }},
      {"log changed", [](json::object& o) { o["log"].as_object()["retention_days"] = 3; }},
      {"email added",
       [](json::object& o) {
         o["email"] = json::object{{"host", "mail.example"},
                                   {"from", "a@example.com"},
                                   {"to", json::array{"b@example.com"}}};
       }},
      {"cluster added",
       [](json::object& o) {
         o["cluster"] = json::object{{"ttl_seconds", 30}};
       }},
  };
  json::object current = Body(Do("GET", "/api/config", {kFull})).as_object();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::object body = current;
    c.edit(body);
    w = Do("PUT", "/api/config", {kFull}, base::ToJson(body));
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(Error(w), reserved);
    // The signed-in administrator may.
  }
  EXPECT_EQ(FileText(), before);
  json::object body = current;
  body.erase("hooks");
  EXPECT_EQ(Do("PUT", "/api/config", {kAdmin, kJSON}, base::ToJson(body)).status, 200);
}

TEST_F(EndpointsTest, ConfigSaveIsAuditedWithAddressForms) {
  Build();
  json::object v = Body(Do("GET", "/api/config", {kAdmin})).as_object();
  json::object& hook = v["hooks"].at(0).as_object();
  hook["url"] = "https://hooks.example/in/xyz?k=1";
  hook["secret_of"] = kHookURL;
  v["security"].as_object()["max_connections"] = 5;
  Response w = Do("PUT", "/api/config", {kAdmin, kJSON}, base::ToJson(v));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(FileConfig().hooks.at(0).secret, "hook-secret");

  std::vector<audit::Entry> t = Trail();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t[0].Action, "config_saved");
  EXPECT_EQ(t[0].Actor, "administrator");
  std::string old_form = AuditURL(kHookURL),
              new_form = AuditURL("https://hooks.example/in/xyz?k=1");
  EXPECT_THAT(old_form, StartsWith("https://hooks.example/#"));
  EXPECT_EQ(old_form.size(), new_form.size());
  EXPECT_NE(old_form, new_form);
  std::vector<std::string> paths;
  for (const audit::Change& c : t[0].Changes) {
    paths.push_back(c.Path);
    for (const std::string& s : {c.Path, c.From, c.To}) {
      EXPECT_THAT(s, ::testing::Not(HasSubstr("/in/")));
      EXPECT_THAT(s, ::testing::Not(HasSubstr("hook-secret")));
    }
  }
  EXPECT_THAT(paths,
              ::testing::UnorderedElementsAre("hooks[" + new_form + "]", "hooks[" + old_form + "]",
                                              "security.max_connections"));
}

TEST_F(EndpointsTest, SecretChangesAreAuditedAsHidden) {
  Build();
  json::object v = Body(Do("GET", "/api/config", {kAdmin})).as_object();
  v["users"].at(0).as_object()["password"] = "new-alice-password";
  v["hooks"].at(0).as_object()["secret"] = "new-hook-secret";
  v["users"].as_array().push_back(json::object{{"username", "bob"},
                                               {"password", "bob-password"},
                                               {"permissions", json::array{"read"}}});
  Response w = Do("PUT", "/api/config", {kAdmin, kJSON}, base::ToJson(v));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(FileConfig().hooks.at(0).secret, "new-hook-secret");

  std::vector<audit::Entry> t = Trail();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t[0].Action, "config_saved");
  const std::vector<audit::Change>& c = t[0].Changes;
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], (audit::Change{"hooks[" + AuditURL(kHookURL) + "].secret", "(hidden)",
                                 "(hidden)"}));
  EXPECT_EQ(c[1], (audit::Change{"users[alice].password_hash", "(hidden)", "(hidden)"}));
  EXPECT_EQ(c[2].Path, "users[bob]");
  EXPECT_THAT(c[2].To, StartsWith("(added) "));
  EXPECT_THAT(c[2].To, HasSubstr(R"j("password_hash":"(hidden)")j"));
  std::string trail = std::string(Do("GET", "/api/audit", {kAdmin}).body);
  for (const char* secret : {"new-alice-password", "new-hook-secret", "bob-password", "$2"}) {
    EXPECT_THAT(trail, ::testing::Not(HasSubstr(secret)));
  }

  // The same secrets sent back as markers change nothing that is audited.
  v = Body(Do("GET", "/api/config", {kAdmin})).as_object();
  ASSERT_EQ(Do("PUT", "/api/config", {kAdmin, kJSON}, base::ToJson(v)).status, 200);
  EXPECT_TRUE(Trail()[0].Changes.empty());
}

// The first 4 bytes of the SHA-256 of `text` as hex.
std::string Hash8(std::string_view text) {
  base::Sha256Digest d = base::Sha256(text);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 4));
}

TEST_F(EndpointsTest, AddressForms) {
  struct Case {
    std::string url, hidden, audit;
  };
  const Case cases[] = {
      {kHookURL, "https://hooks.example/…", "https://hooks.example/#" + Hash8("in/abc?k=1")},
      {"https://hooks.example/in/abc/?k=1", "https://hooks.example/…",
       "https://hooks.example/#" + Hash8("in/abc?k=1")},
      {"https://u:pw@hooks.example:8443/", "https://hooks.example:8443/…",
       "https://hooks.example:8443"},
      {"http://hooks.example", "http://hooks.example/…", "http://hooks.example"},
      {"http://hooks.example/?q", "http://hooks.example/…", "http://hooks.example/#" + Hash8("?q")},
      {"http://[::1]:9/x", "http://[::1]:9/…", "http://[::1]:9/#" + Hash8("x?")},
      {"/relative/path", "…", ":///#" + Hash8("relative/path?")},
      {"http://bad host/", "…", "(unreadable address)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HiddenURL(c.url), c.hidden) << c.url;
    EXPECT_EQ(AuditURL(c.url), c.audit) << c.url;
  }
}

TEST_F(EndpointsTest, AdministratorAccounts) {
  Build();
  auto post = [&](const std::string& body) {
    return Do("POST", "/api/admins", {kAdmin, kJSON}, body);
  };
  Response w = post(R"({"username":"  Bob ","password":"bob-password","role":"viewer"})");
  ASSERT_EQ(w.status, 200) << w.body;
  json::value list = Body(w);
  EXPECT_EQ(list.at("max").as_int64(), 50);
  ASSERT_EQ(list.at("admins").as_array().size(), 2u);
  EXPECT_EQ(list.at("admins").at(1),
            json::parse(R"({"username":"Bob","role":"viewer","mfa":false})"));
  EXPECT_TRUE(base::BcryptCompare(mgr_->LookupAdmin("bob")->PasswordHash, "bob-password"));

  const std::pair<std::string, std::string> refusals[] = {
      {R"({"username":"bob","password":"another-pw","role":"viewer"})",
       "that name is taken or empty"},
      {R"({"username":"  ","password":"another-pw","role":"viewer"})",
       "that name is taken or empty"},
      {R"({"username":"eve","password":"7bytes!","role":"root"})",
       "the password needs at least 8 characters"},
      {R"({"username":"eve","password":"long-enough","role":"Viewer"})",
       "the role must be administrator, operator or viewer"},
  };
  for (const auto& [body, message] : refusals) {
    w = post(body);
    EXPECT_EQ(w.status, 400) << body;
    EXPECT_EQ(Error(w), message) << body;
  }
  w = post(R"({"username":"eve","password":")" + std::string(80, 'p') + R"(","role":"viewer"})");
  EXPECT_EQ(w.status, 500);

  // Role only, then password only: one change each. A change ends the
  // account's sessions, and only its own.
  ASSERT_TRUE(auth_->NewSession("Bob", "viewer", mgr_->LookupAdmin("bob")->PasswordHash).ok());
  ASSERT_TRUE(auth_->NewSession("Alice", "operator", core::TestHash("admin-alice")).ok());
  ASSERT_EQ(auth_->Sessions(), 2u);
  w = Do("PUT", "/api/admins/BOB", {kAdmin, kJSON}, R"({"role":"operator"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(mgr_->LookupAdmin("bob")->Role, "operator");
  EXPECT_EQ(auth_->Sessions(), 1u);
  w = Do("PUT", "/api/admins/Bob", {kAdmin, kJSON}, R"({"password":"new-password"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(base::BcryptCompare(mgr_->LookupAdmin("bob")->PasswordHash, "new-password"));
  EXPECT_EQ(Error(Do("PUT", "/api/admins/Bob", {kAdmin, kJSON}, R"({"password":"short"})")),
            "the password needs at least 8 characters");
  EXPECT_EQ(Error(Do("PUT", "/api/admins/Bob", {kAdmin, kJSON}, R"({"role":"boss"})")),
            "the role must be administrator, operator or viewer");
  w = Do("PUT", "/api/admins/nobody", {kAdmin, kJSON}, R"({"role":"viewer"})");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(Error(w), "no such administrator");

  ASSERT_TRUE(auth_->NewSession("Bob", "operator", mgr_->LookupAdmin("bob")->PasswordHash).ok());
  w = Do("DELETE", "/api/admins/bob", {kAdmin, kJSON}, "{}");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(auth_->Sessions(), 1u);
  EXPECT_EQ(Body(w).at("admins").as_array().size(), 1u);
  EXPECT_EQ(Do("DELETE", "/api/admins/bob", {kAdmin, kJSON}, "{}").status, 404);

  std::vector<audit::Entry> t = Trail();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[3].Action, "admin_created");
  EXPECT_EQ(t[3].Target, "Bob (viewer)");
  EXPECT_EQ(t[2].Action, "admin_changed");
  EXPECT_EQ(t[2].Target, "BOB");
  EXPECT_EQ(t[2].Changes, (std::vector<audit::Change>{{"role", "viewer", "operator"}}));
  EXPECT_EQ(t[1].Changes, (std::vector<audit::Change>{{"password", "", "(changed)"}}));
  EXPECT_EQ(t[0].Action, "admin_removed");
  EXPECT_EQ(t[0].Target, "bob");
}

TEST_F(EndpointsTest, FiftyFirstAdministratorIsRefused) {
  for (int i = 0; i < 49; ++i) {
    cfg_.admin->users.push_back(
        {"user" + std::to_string(i), core::TestHash("pw"), "viewer", "", {}});
  }
  Build();
  Response w = Do("POST", "/api/admins", {kAdmin, kJSON},
                  R"({"username":"one-too-many","password":"long-enough","role":"viewer"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_THAT(Error(w), HasSubstr("50"));
  EXPECT_THAT(Error(w), ::testing::Not(StartsWith("invalid configuration")));
  EXPECT_EQ(FileConfig().admin->users.size(), 50u);
}

TEST_F(EndpointsTest, DirectoryTestWhenOff) {
  Build();
  Response w =
      Do("POST", "/api/ldap/test", {kAdmin, kJSON}, R"({"username":"dora","password":"pw"})");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(Body(w), json::parse(R"({"ok":false,"reason":"off"})"));
  std::vector<audit::Entry> t = Trail();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Action, "ldap_tested");
  EXPECT_EQ(t[0].Target, "dora");

  // A failed test counts as no failure; an address locked out by wrong
  // passwords may not test either.
  EXPECT_EQ(auth_->FailureKeys(), 0u);
  Request from;
  from.remote = "192.0.2.7:1";
  for (int i = 0; i < kAddressLimit; ++i) auth_->Failed(from);
  w = Do("POST", "/api/ldap/test", {kAdmin, kJSON}, R"({"username":"dora","password":"pw"})");
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(Error(w), "too many wrong passwords or codes; try again in a minute");
  EXPECT_FALSE(w.headers.Get("Retry-After").empty());
  EXPECT_EQ(Trail().size(), 1u);
}

// The web entry's share links: every caller that reads sees all of them,
// with their state but never an id; revoking needs a writer, is audited, and
// the link then answers that it is gone.
TEST_F(EndpointsTest, ShareLinksListedAndRevoked) {
  Build();
  std::filesystem::create_directories(cfg_.data_dir);
  auto table = web::Shares::Shared(cfg_.data_dir + "/shares.json");
  ASSERT_TRUE(table.ok()) << table.status().message();
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto report = (*table)->Create({"alice", "/docs/report.pdf", "download", "", 24, 3}, now);
  auto drop = (*table)->Create({"bob", "/in", "upload", "pw", 24, 0}, now);
  auto old = (*table)->Create({"bob", "/old", "download", "", 24, 0}, now);
  ASSERT_TRUE(report.ok() && drop.ok() && old.ok());
  ASSERT_TRUE((*table)->Revoke(old->second.hash, "").ok());
  const std::string ref = report->second.hash;

  for (const auto& who : {kAdmin, kOperator, kViewer, kFull, kRead}) {
    SCOPED_TRACE(who.second);
    Response w = Do("GET", "/api/shares", {who});
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_THAT(w.body, ::testing::Not(HasSubstr(report->first)));
    json::value body = Body(w);
    const json::array& list = body.at("shares").as_array();
    ASSERT_EQ(list.size(), 3u);
    std::map<std::string, json::object> by_path;
    for (const json::value& v : list) by_path[std::string(v.at("path").as_string())] = v.as_object();
    const json::object& a = by_path["/docs/report.pdf"];
    EXPECT_EQ(a.at("ref").as_string(), ref);
    EXPECT_EQ(a.at("username").as_string(), "alice");
    EXPECT_EQ(a.at("kind").as_string(), "download");
    EXPECT_EQ(a.at("max_uses").as_int64(), 3);
    EXPECT_EQ(a.at("uses").as_int64(), 0);
    EXPECT_FALSE(a.at("revoked").as_bool());
    EXPECT_FALSE(a.at("expired").as_bool());
    EXPECT_TRUE(by_path["/in"].at("password").as_bool());
    EXPECT_TRUE(by_path["/old"].at("revoked").as_bool());
  }

  const std::size_t audited = Trail().size();
  // (A read token is refused by the real sign-in: ReadTokenAndViewerWriteNothing.)
  EXPECT_EQ(Do("DELETE", "/api/shares/" + ref, {kViewer, kJSON}).status, 403);
  EXPECT_EQ((*table)->Find(report->first, now).first, web::ShareState::kOk);
  EXPECT_EQ(Trail().size(), audited);

  Response w = Do("DELETE", "/api/shares/" + ref, {kOperator, kJSON});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ((*table)->Find(report->first, now).first, web::ShareState::kGone);
  std::vector<audit::Entry> trail = Trail();
  ASSERT_EQ(trail.size(), audited + 1);
  EXPECT_EQ(trail.front().Action, "share_revoked");
  EXPECT_EQ(trail.front().Actor, "Alice (operator)");
  EXPECT_THAT(trail.front().Target, HasSubstr("alice:/docs/report.pdf"));
  // Stored, so a restart (or the web entry reading the file) sees it too.
  auto reread = web::Shares::Open(cfg_.data_dir + "/shares.json");
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ((*reread)->List("alice").size(), 0u);

  // Already revoked, unknown, or the id instead of its ref: nothing to revoke.
  for (const std::string& bad : {ref, std::string(64, 'a'), drop->first}) {
    w = Do("DELETE", "/api/shares/" + bad, {kAdmin, kJSON});
    EXPECT_EQ(w.status, 404) << bad;
  }
  EXPECT_EQ((*table)->Find(drop->first, now).first, web::ShareState::kOk);
  EXPECT_EQ(Trail().size(), audited + 1);
}

}  // namespace
}  // namespace varuzozor::admin
