// The central configuration endpoints through the handler, with a real
// Manager on a temporary configuration file and a fake sign-in.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "admin/api.h"
#include "admin/auth.h"
#include "admin/handler.h"
#include "admin/test_page.h"
#include "core/model_test_util.h"

namespace varuzozor::admin {
namespace {

namespace json = boost::json;

class CentralEndpointsTest : public testing::PageTest {
 protected:
  void Build(std::string fingerprint = "") {
    core::Manager& m = Make();
    sign_in_->sessions["admin"] = Session{{}, "", "administrator", ""};
    sign_in_->tokens["central-token"] = TokenGrant{"branches", "central"};
    Wire(m, std::move(fingerprint));
  }
  Response Do(std::string method, std::string target, std::pair<std::string, std::string> who) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers.Add(who.first, who.second);
    r.headers.Add("Content-Type", "application/json");
    r.body = "{}";
    r.remote = "192.0.2.7:50123";
    return Serve(std::move(r));
  }

  const std::pair<std::string, std::string> kAdmin{"Cookie", "quellane_session=admin"};
  const std::pair<std::string, std::string> kCentral{"Authorization", "Bearer central-token"};
};

TEST_F(CentralEndpointsTest, SharedSettingsOnlyForACentralToken) {
  Build();
  Response w = Do("GET", "/api/central/config", kCentral);
  ASSERT_EQ(w.status, 200) << w.body;
  json::value v = json::parse(w.body);
  const json::object& sections = v.at("sections").as_object();
  EXPECT_EQ(sections.size(), 7u);
  // The hashes go to the other server; that is why nobody else gets them.
  EXPECT_EQ(sections.at("users").as_array()[0].at("password_hash").as_string(),
            core::TestHash("alice-pw"));

  w = Do("GET", "/api/central/config", kAdmin);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body,
            "{\"error\":\"the shared settings are only for a server with a central API "
            "token\"}\n");
}

TEST_F(CentralEndpointsTest, ABranchGetsTheSectionsItAsksForIfShared) {
  cfg_.central = config::CentralConfig{};
  cfg_.central->disabled = true;
  cfg_.central->serve_sections = {"users", "security", "log"};
  Build();
  auto keys = [](const Response& w) {
    std::string out;
    json::value v = json::parse(w.body);
    for (const auto& kv : v.at("sections").as_object()) {
      out += (out.empty() ? "" : ",") + std::string(kv.key());
    }
    return out;
  };
  const std::pair<std::string, std::string> served[] = {
      {"/api/central/config", "log,security,users"},  // an older branch names none
      {"/api/central/config?sections=users,security", "security,users"},
      {"/api/central/config?sections=users%2Csecurity", "security,users"},
      {"/api/central/config?x=1&sections=users,,widgets", "users"},
      {"/api/central/config?sections=", "log,security,users"},
  };
  for (const auto& [target, want] : served) {
    Response w = Do("GET", target, kCentral);
    ASSERT_EQ(w.status, 200) << target << ": " << w.body;
    EXPECT_EQ(keys(w), want) << target;
  }
  Response w = Do("GET", "/api/central/config?sections=users,ldap", kCentral);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "{\"error\":\"this server does not share the section \\\"ldap\\\"\"}\n");
}

TEST_F(CentralEndpointsTest, FingerprintAndPullOnDemand) {
  Build("ab12");
  Response w = Do("GET", "/api/central", kAdmin);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"fingerprint\":\"ab12\"}\n");

  w = Do("POST", "/api/central/sync", kAdmin);
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body,
            "{\"error\":\"this server does not take settings from a central server\"}\n");
  auto trail = mgr_->AuditTrail(10);
  ASSERT_TRUE(trail.ok());
  ASSERT_EQ(trail->entries.size(), 1u);
  EXPECT_EQ(trail->entries[0].Action, "central_sync_requested");
  EXPECT_EQ(trail->entries[0].Remote, "192.0.2.7");
}

TEST_F(CentralEndpointsTest, NoFingerprintWithoutTls) {
  Build();
  Response w = Do("GET", "/api/central", kAdmin);
  EXPECT_EQ(w.body, "{}\n");
}

}  // namespace
}  // namespace varuzozor::admin
