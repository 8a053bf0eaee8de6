// The gate's decisions as a table, the headers of every answer, and the JSON
// helpers, all without sockets.
#include "admin/gate.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "admin/handler.h"
#include "admin/json_io.h"
#include "admin/test_sign_in.h"
#include "base/json.h"
#include "base/password.h"

namespace varuzozor::admin {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth_ = std::make_shared<testing::FakeSignIn>();
    auth_->sessions["admin"] = Session{{}, "", "administrator", ""};
    auth_->sessions["alice"] = Session{{}, "alice", "operator", ""};
    auth_->sessions["victor"] = Session{{}, "victor", "viewer", ""};
    auth_->tokens["full-token"] = TokenGrant{"deploy", "full"};
    auth_->tokens["read-token"] = TokenGrant{"monitor", "read"};
    HandlerOptions opts;
    opts.config.password_hash = *base::BcryptHash("correct horse", 4);
    opts.sign_in = auth_;
    opts.files = files_;
    auto h = NewHandler(std::move(opts));
    ASSERT_TRUE(h.ok()) << h.status().message();
    handler_ = std::move(h).value();
    // Endpoints that show what the gate let through.
    auto echo = [](Response& w, Request& r) {
      boost::json::object o;
      o["actor"] = Actor(r);
      o["role"] = Sess(r).role;
      o["scope"] = r.token_scope;
      o["param"] = std::string(r.Param("name"));
      WriteJSON(w, 200, o);
    };
    for (const char* p : {"GET /api/status", "POST /api/start", "GET /api/logs",
                          "GET /api/logs.csv", "DELETE /api/admins/{name}", "GET /api/me"}) {
      ASSERT_TRUE(handler_->Handle(p, echo));
    }
    ASSERT_TRUE(handler_->Handle("PUT /api/config", [](Response& w, Request& r) {
      std::string x;
      if (!ReadJSON(w, r, {{"x", &x}})) return;
      WriteJSON(w, 200, boost::json::object{{"x", x}});
    }));
    EXPECT_FALSE(handler_->Handle("GET /api/nothing", echo));
  }

  Response Do(std::string method, std::string target, Fields headers = {}, std::string body = "",
              bool too_large = false) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    r.body = std::move(body);
    r.body_too_large = too_large;
    r.remote = "192.0.2.7:50123";
    Response w;
    handler_->Route(r);
    handler_->Serve(w, r);
    return w;
  }

  static std::string ErrorOf(const Response& w) {
    auto at = w.body.find("\"error\":\"");
    if (at == std::string::npos) return "";
    std::size_t start = at + 9;
    return w.body.substr(start, w.body.find('"', start) - start);
  }

  std::shared_ptr<testing::FakeSignIn> auth_;
  std::unique_ptr<Handler> handler_;
  std::vector<StaticFile> files_ = {{"index.html", "text/html; charset=utf-8", "<p>hi</p>"},
                                    {"lang/de.json", "application/json", "{}"}};
};

const std::pair<std::string, std::string> kJSON{"Content-Type", "application/json"};
const std::pair<std::string, std::string> kAdmin{"Cookie", "quellane_session=admin"};
const std::pair<std::string, std::string> kOperator{"Cookie", "quellane_session=alice"};
const std::pair<std::string, std::string> kViewer{"Cookie", "quellane_session=victor"};
const std::pair<std::string, std::string> kCrossSite{"Sec-Fetch-Site", "cross-site"};
const std::pair<std::string, std::string> kFull{"Authorization", "Bearer full-token"};
const std::pair<std::string, std::string> kRead{"Authorization", "bearer read-token"};

TEST_F(GateTest, Decisions) {
  struct Case {
    const char* name;
    std::string method, target;
    Fields headers;
    std::string body;
    int status;
    std::string error;  // exact error text; empty: not checked
  };
  const std::string big = "{\"x\":\"" + std::string(100, 'a') + "\"}";
  const Case cases[] = {
      // Origin: refused on every /api/ route before anything else.
      {"cross-site app", "GET", "/api/app", {kCrossSite}, "", 403, "cross-site request refused"},
      {"same-site login",
       "POST",
       "/api/login",
       {{"Sec-Fetch-Site", "same-site"}, kJSON},
       "{}",
       403,
       "cross-site request refused"},
      {"cross-site with session",
       "GET",
       "/api/status",
       {kCrossSite, kAdmin},
       "",
       403,
       "cross-site request refused"},
      {"cross-site with token",
       "GET",
       "/api/status",
       {kCrossSite, kFull},
       "",
       403,
       "cross-site request refused"},
      {"cross-site unknown path",
       "GET",
       "/api/nope",
       {kCrossSite},
       "",
       403,
       "cross-site request refused"},
      {"origin is case-sensitive",
       "GET",
       "/api/app",
       {{"Sec-Fetch-Site", "Same-Origin"}},
       "",
       403,
       ""},
      {"same-origin passes", "GET", "/api/app", {{"Sec-Fetch-Site", "same-origin"}}, "", 200, ""},
      {"none passes", "GET", "/api/app", {{"Sec-Fetch-Site", "none"}}, "", 200, ""},
      {"no header passes", "GET", "/api/app", {}, "", 200, ""},
      // Body type: 415 before any sign-in check, GET alone exempt.
      {"text/plain login",
       "POST",
       "/api/login",
       {{"Content-Type", "text/plain"}},
       "{}",
       415,
       "Content-Type must be application/json"},
      {"no type login", "POST", "/api/login", {}, "{}", 415, ""},
      {"text/plain before sign-in",
       "POST",
       "/api/start",
       {{"Content-Type", "text/plain"}},
       "{}",
       415,
       ""},
      {"HEAD is not exempt", "HEAD", "/api/status", {kAdmin}, "", 415, ""},
      {"json with charset",
       "POST",
       "/api/login",
       {{"Content-Type", "Application/JSON; charset=utf-8"}},
       "{}",
       501,
       ""},
      {"json lookalike",
       "POST",
       "/api/login",
       {{"Content-Type", "application/jsonx"}},
       "{}",
       415,
       ""},
      {"token skips the type rule",
       "POST",
       "/api/start",
       {kFull, {"Content-Type", "text/plain"}},
       "x",
       200,
       ""},
      // Not found, after the gate's body rule, never 405.
      {"DELETE status with session",
       "DELETE",
       "/api/status",
       {kAdmin, kJSON},
       "",
       404,
       "no such endpoint"},
      {"DELETE status without session",
       "DELETE",
       "/api/status",
       {kJSON},
       "",
       404,
       "no such endpoint"},
      {"DELETE status without type", "DELETE", "/api/status", {}, "", 415, ""},
      {"trailing slash", "GET", "/api/status/", {kAdmin}, "", 404, "no such endpoint"},
      {"bare /api", "GET", "/api", {}, "", 404, "no such endpoint"},
      {"literal case", "GET", "/api/STATUS", {kAdmin}, "", 404, ""},
      {"escaped literal", "GET", "/api/st%61tus", {kAdmin}, "", 404, ""},
      // Tokens: judged alone, even beside a valid cookie.
      {"wrong token beside cookie",
       "GET",
       "/api/status",
       {kAdmin, {"Authorization", "Bearer x"}},
       "",
       401,
       "invalid API token"},
      {"basic scheme",
       "GET",
       "/api/status",
       {{"Authorization", "Basic YTpi"}},
       "",
       401,
       "invalid API token"},
      {"token on a session-only route",
       "GET",
       "/api/me",
       {kFull},
       "",
       403,
       "this endpoint needs the signed-in administrator, not an API token"},
      {"authorization ignored on app",
       "GET",
       "/api/app",
       {{"Authorization", "Bearer x"}},
       "",
       200,
       ""},
      {"authorization ignored on login",
       "POST",
       "/api/login",
       {{"Authorization", "Bearer x"}, kJSON},
       "{}",
       501,
       ""},
      // Sessions and roles.
      {"no session", "GET", "/api/status", {}, "", 401, "sign in first"},
      {"unknown session",
       "GET",
       "/api/status",
       {{"Cookie", "quellane_session=nobody"}},
       "",
       401,
       "sign in first"},
      {"viewer reads logs", "GET", "/api/logs", {kViewer}, "", 200, ""},
      {"viewer may not export",
       "GET",
       "/api/logs.csv",
       {kViewer},
       "",
       403,
       "your role does not allow this"},
      {"operator exports", "GET", "/api/logs.csv", {kOperator}, "", 200, ""},
      {"operator may not save config",
       "PUT",
       "/api/config",
       {kOperator, kJSON},
       "{}",
       403,
       "your role does not allow this"},
      {"operator may not manage admins",
       "DELETE",
       "/api/admins/bob",
       {kOperator, kJSON},
       "",
       403,
       ""},
      {"viewer may not start", "POST", "/api/start", {kViewer, kJSON}, "{}", 403, ""},
      {"admin saves config", "PUT", "/api/config", {kAdmin, kJSON}, big, 200, ""},
      {"not built yet", "GET", "/api/dashboard", {kAdmin}, "", 501, ""},
      // Path segments: decoded once; tricks match no route.
      {"dot-dot name",
       "DELETE",
       "/api/admins/%2e%2e",
       {kAdmin, kJSON},
       "",
       404,
       "no such endpoint"},
      {"plain dot-dot", "DELETE", "/api/admins/..", {kAdmin, kJSON}, "", 404, ""},
      {"escaped slash", "DELETE", "/api/admins/a%2Fb", {kAdmin, kJSON}, "", 404, ""},
      {"NUL", "DELETE", "/api/admins/a%00b", {kAdmin, kJSON}, "", 404, ""},
      {"invalid UTF-8", "DELETE", "/api/admins/%ff%fe", {kAdmin, kJSON}, "", 404, ""},
      {"bad escape", "DELETE", "/api/admins/a%zz", {kAdmin, kJSON}, "", 404, ""},
      {"cross-site path trick", "DELETE", "/api/admins/%2e%2e", {kCrossSite}, "", 403, ""},
  };
  for (const Case& c : cases) {
    Response w = Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(w), c.error) << c.name;
    }
    if (w.status >= 400) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json") << c.name;
      EXPECT_FALSE(ErrorOf(w).empty()) << c.name << ": " << w.body;
    }
  }
}

TEST_F(GateTest, TokenIsJudgedAloneAndCarriesItsActor) {
  int before = auth_->session_lookups;
  Response w = Do("GET", "/api/status", {kAdmin, kRead});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(auth_->session_lookups, before);  // the cookie was never looked at
  EXPECT_NE(w.body.find("\"actor\":\"token:monitor\""), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("\"scope\":\"read\""), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("\"role\":\"administrator\""), std::string::npos) << w.body;

  w = Do("GET", "/api/status", {kOperator});
  EXPECT_NE(w.body.find("\"actor\":\"alice (operator)\""), std::string::npos) << w.body;
  w = Do("GET", "/api/status", {kAdmin});
  EXPECT_NE(w.body.find("\"actor\":\"administrator\""), std::string::npos) << w.body;
  EXPECT_EQ(Do("GET", "/api/status", {{"Authorization", ""}, kAdmin}).status, 200);
}

TEST_F(GateTest, PathParametersAreDecodedOnce) {
  struct Case {
    std::string target, want;
  };
  for (const Case& c : {Case{"/api/admins/bob", "bob"}, Case{"/api/admins/b%20ob", "b ob"},
                        Case{"/api/admins/%252e%252e", "%2e%2e"},
                        Case{"/api/admins/J%C3%BCrgen", "J\xc3\xbcrgen"}}) {
    Response w = Do("DELETE", c.target, {kAdmin, kJSON});
    ASSERT_EQ(w.status, 200) << c.target << ": " << w.body;
    EXPECT_NE(w.body.find("\"param\":\"" + c.want + "\""), std::string::npos) << w.body;
  }
}

TEST_F(GateTest, BodyOverTheLimitIsRefusedByReadJSON) {
  Response w = Do("PUT", "/api/config", {kAdmin, kJSON}, "", /*too_large=*/true);
  EXPECT_EQ(w.status, 400);
  EXPECT_TRUE(ErrorOf(w).starts_with("request body: ")) << w.body;
  // Without a session the gate answers first.
  w = Do("PUT", "/api/config", {kJSON}, "", true);
  EXPECT_EQ(w.status, 401);
}

TEST_F(GateTest, HeadersOfEveryAnswer) {
  struct Case {
    std::string method, target;
    Fields headers;
    int status;
    bool api;
  };
  const Case cases[] = {
      {"GET", "/", {}, 200, false},
      {"GET", "/index.html", {}, 200, false},
      {"HEAD", "/lang/de.json", {}, 200, false},
      {"GET", "/missing.js", {}, 404, false},
      {"GET", "/%2e%2e/etc/passwd", {}, 404, false},
      {"POST", "/", {}, 405, false},
      {"GET", "/api/app", {}, 200, true},
      {"GET", "/api/nope", {}, 404, true},
      {"GET", "/api/status", {}, 401, true},
      {"GET", "/api/app", {kCrossSite}, 403, true},
  };
  for (const Case& c : cases) {
    Response w = Do(c.method, c.target, c.headers);
    std::string what = c.method + " " + c.target;
    EXPECT_EQ(w.status, c.status) << what;
    EXPECT_EQ(w.headers.Get("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri "
              "'none'; form-action 'self'")
        << what;
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(w.headers.Get("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(w.headers.Get("Referrer-Policy"), "no-referrer") << what;
    if (c.api) {
      EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store") << what;
    } else {
      EXPECT_FALSE(w.headers.Has("Cache-Control")) << what;
    }
  }
  Response w = Do("GET", "/");
  EXPECT_EQ(w.body, "<p>hi</p>");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(GateTest, AppTellsWhetherNamedAdministratorsExist) {
  Response w = Do("GET", "/api/app");
  EXPECT_EQ(w.body,
            "{\"desktop\":false,\"locked\":false,\"lock_enabled\":false,\"accounts\":false}\n");
  HandlerOptions opts;
  opts.config.password_hash = *base::BcryptHash("correct horse", 4);
  opts.config.users.push_back(config::AdminUser{"alice", "", "operator", "", {}});
  auto h = NewHandler(std::move(opts));
  ASSERT_TRUE(h.ok());
  Request r;
  r.method = "GET";
  r.target = "/api/app";
  (*h)->Route(r);
  (*h)->Serve(w, r);
  EXPECT_NE(w.body.find("\"accounts\":true"), std::string::npos) << w.body;
}

TEST(NewHandlerTest, RefusesAMainHashThatIsNotBcrypt) {
  for (std::string hash : {"", "plain text", "$1$abc$def"}) {
    HandlerOptions opts;
    opts.config.password_hash = hash;
    auto h = NewHandler(std::move(opts));
    ASSERT_FALSE(h.ok()) << hash;
    EXPECT_TRUE(h.status().message().starts_with("admin.password_hash is not a bcrypt hash: "))
        << h.status().message();
  }
}

TEST(MediaTypeTest, OnlyApplicationJSON) {
  struct Case {
    std::string value;
    bool json;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"application/json", true},
           {"APPLICATION/JSON", true},
           {" application/json ; charset=UTF-8", true},
           {"application/json; charset=\"utf-8\"", true},
           {"application/json;", true},
           {"", false},
           {"text/plain", false},
           {"application/json-patch+json", false},
           {"application/x-www-form-urlencoded", false},
           {"multipart/form-data; boundary=x", false},
           {"application/json; charset", false},
           {"application/json; a=b c", false},
       }) {
    EXPECT_EQ(IsJSONMediaType(c.value), c.json) << c.value;
  }
}

TEST(JsonIoTest, ReadJSON) {
  struct Case {
    std::string body;
    bool ok;
    std::string error;  // beginning of the error text
  };
  for (const Case& c : std::initializer_list<Case>{
           {"{\"a\":\"x\",\"b\":null}", true, ""},
           {"{\"A\":\"x\"}", true, ""},
           {"{\"a\":\"x\"} trailing data is ignored", true, ""},
           {"{\"a\":\"x\"}{\"c\":1}", true, ""},
           {"", false, "request body: unexpected end of input"},
           {"  \n", false, "request body: "},
           {"{\"c\":\"x\"}", false, "request body: unknown key \"c\""},
           {"{\"a\":\"x\",\"a\":\"y\"}", false, "request body: "},
           {"{\"a\":1}", false, "request body: key \"a\": want a string"},
           {"[1]", false, "request body: want a JSON object"},
           {"{\"a\":", false, "request body: "},
           {"{\"a\":\"\xff\"}", false, "request body: "},
       }) {
    Request r;
    r.body = c.body;
    Response w;
    std::string a, b;
    bool ok = ReadJSON(w, r, {{"a", &a}, {"b", &b}});
    EXPECT_EQ(ok, c.ok) << c.body;
    if (ok) {
      EXPECT_EQ(a, "x") << c.body;
      continue;
    }
    EXPECT_EQ(w.status, 400) << c.body;
    std::string quoted;
    base::WriteJsonString(quoted, c.error);
    quoted.pop_back();  // the closing quote
    EXPECT_EQ(w.body.rfind("{\"error\":" + quoted, 0), 0u) << c.body << w.body;
  }
  Request r;
  r.body_too_large = true;
  Response w;
  EXPECT_FALSE(ReadAnyObject(w, r));
  EXPECT_EQ(w.body, "{\"error\":\"request body: larger than 1048576 bytes\"}\n");
  r = Request();
  r.body = "{\"anything\":[1,2]}";
  EXPECT_TRUE(ReadAnyObject(w, r));
}

TEST(JsonIoTest, WriteJSONEscapesMarkup) {
  Response w;
  w.headers.Set("Content-Type", "text/html");
  WriteError(w, 409, "<script>&</script>");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"error\":\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\"}\n");
}

}  // namespace
}  // namespace varuzozor::admin
