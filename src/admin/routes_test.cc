#include "admin/routes.h"

#include <gtest/gtest.h>

#include <set>

namespace varuzozor::admin {
namespace {

// Every pattern of the table is reached by a request of its own shape, and
// by nothing of another method; GET patterns also by HEAD.
TEST(RoutesTest, EveryPatternMatchesItself) {
  for (const Route& r : Routes()) {
    std::string_view p = r.pattern;
    std::string method(p.substr(0, p.find(' ')));
    std::string path(p.substr(p.find(' ') + 1));
    for (std::string_view ph : {"{id}", "{name}"}) {
      if (auto at = path.find(ph); at != std::string::npos) path.replace(at, ph.size(), "x1");
    }
    std::vector<std::pair<std::string, std::string>> params;
    const Route* got = MatchRoute(method, path, params);
    ASSERT_NE(got, nullptr) << p;
    EXPECT_EQ(got->pattern, p);
    if (method == "GET") {
      EXPECT_EQ(MatchRoute("HEAD", path, params), got) << p;
    } else if (const Route* h = MatchRoute("HEAD", path, params)) {
      EXPECT_TRUE(h->pattern.starts_with("GET ")) << p;  // the GET of the same path
    }
    const Route* other = MatchRoute("PATCH", path, params);
    EXPECT_EQ(other, nullptr) << p;
  }
  std::vector<std::pair<std::string, std::string>> params;
  const Route* r = MatchRoute("POST", "/api/sessions/42/disconnect", params);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].first, "id");
  EXPECT_EQ(params[0].second, "42");
  EXPECT_EQ(MatchRoute("POST", "/api/sessions//disconnect", params), nullptr);
  EXPECT_EQ(MatchRoute("POST", "/api/sessions/a/b/disconnect", params), nullptr);
  EXPECT_EQ(MatchRoute("GET", "/api/app?x=1", params), nullptr);  // queries are cut off before
}

TEST(RoutesTest, DecodeSegment) {
  struct Case {
    std::string raw;
    bool ok;
    std::string out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"bob", true, "bob"},
           {"b%20ob", true, "b ob"},
           {"%41%62", true, "Ab"},
           {"%2541", true, "%41"},  // decoded once only
           {"J%C3%BCrgen", true, "J\xc3\xbcrgen"},
           {"a+b", true, "a+b"},
           {"", false, ""},
           {".", false, ""},
           {"..", false, ""},
           {"%2e%2E", false, ""},
           {"a%2fb", false, ""},
           {"a%5cb", false, ""},
           {"a%00", false, ""},
           {"a%0a", false, ""},
           {"%ff", false, ""},
           {"%C3", false, ""},
           {"%ED%A0%80", false, ""},  // a surrogate
           {"%", false, ""},
           {"%4", false, ""},
           {"%g1", false, ""},
       }) {
    std::string out;
    EXPECT_EQ(DecodeSegment(c.raw, out), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.raw;
    }
  }
}

// The rows hold together: one row per pattern; a route open to all takes
// no token and no role; every gated one admits the administrator and its
// token scopes fit its method (a token that only reads never changes).
TEST(RoutesTest, RowsAreConsistent) {
  std::set<std::string_view> seen;
  for (const Route& r : Routes()) {
    SCOPED_TRACE(r.pattern);
    EXPECT_TRUE(seen.insert(r.pattern).second);
    if (!r.sign_in) {
      EXPECT_EQ(r.roles, kAnyRole);
      EXPECT_EQ(r.tokens, TokenScopes::kIgnored);
      continue;
    }
    EXPECT_NE(r.roles & kAdmin, 0u);
    EXPECT_NE(r.tokens, TokenScopes::kIgnored);
    if (r.tokens == TokenScopes::kReadFull || r.tokens == TokenScopes::kCentral) {
      EXPECT_TRUE(r.pattern.starts_with("GET "));
    }
    if (r.tokens == TokenScopes::kFull) EXPECT_FALSE(r.pattern.starts_with("GET "));
  }
}

TEST(RoutesTest, RoleAllows) {
  struct Case {
    std::string role, pattern;
    bool allowed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"administrator", "PUT /api/config", true},
           {"administrator", "DELETE /api/tokens/{id}", true},
           {"operator", "GET /api/status", true},
           {"viewer", "GET /api/status", true},
           {"viewer", "POST /api/mfa/enable", true},
           {"viewer", "POST /api/logout", true},
           {"operator", "POST /api/sessions/{id}/disconnect", true},
           {"viewer", "POST /api/sessions/{id}/disconnect", false},
           {"operator", "GET /api/logs.csv", true},
           {"viewer", "GET /api/logs.csv", false},
           {"operator", "PUT /api/config", false},
           {"operator", "GET /api/admins", false},
           {"operator", "GET /api/audit", false},
           {"viewer", "GET /api/tokens", false},
           {"viewer", "/api/", true},
           {"viewer", "", true},
           {"Administrator", "PUT /api/config", false},
           {"", "GET /api/status", false},
       }) {
    EXPECT_EQ(RoleAllows(c.role, c.pattern), c.allowed) << c.role << " " << c.pattern;
  }
  EXPECT_TRUE(TokenRoute("GET /api/central/config"));
  EXPECT_TRUE(TokenRoute("POST /api/sessions/{id}/disconnect"));
  EXPECT_FALSE(TokenRoute("GET /api/me"));
  EXPECT_FALSE(TokenRoute("GET /api/tokens"));
}

}  // namespace
}  // namespace varuzozor::admin
