#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>

#include "core/central_fetch.h"
#include "core/central_test_server.h"
#include "core/model_test_util.h"

namespace varuzozor::core {
namespace {

using testing::TestCentral;

const std::string kPinMessage = "the central server's certificate is not the one pinned in cert_sha256";
const std::string kNotSettings = "the central server's answer is not a set of settings";

std::string WithColons(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (!out.empty()) out += ":";
    out += hex.substr(i, 2);
  }
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/central_fetch_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(FetchTest, TrustComesFromThePinOrTheCaFile) {
  TestCentral central(/*tls=*/true);
  TestCentral other(/*tls=*/true);  // only for a certificate that is not the central's
  central.Set({"200 OK", R"({"sections": {"users": []}})", ""});
  std::string own_ca = Write("own.pem", central.cert_pem());
  std::string other_ca = Write("other.pem", other.cert_pem());
  std::string empty_ca = Write("empty.pem", "no certificates here\n");
  std::string wrong_pin = central.fingerprint();
  wrong_pin.back() = wrong_pin.back() == '0' ? '1' : '0';

  struct Case {
    std::string what, host, pin, ca, want;  // want: "" for success, else the message's start
  } cases[] = {
      {"pin", "127.0.0.1", central.fingerprint(), "", ""},
      {"pin with colons, upper case", "127.0.0.1", WithColons(central.fingerprint()), "", ""},
      {"wrong pin", "127.0.0.1", wrong_pin, "", kPinMessage},
      {"wrong pin, the right CA file", "localhost", wrong_pin, own_ca, kPinMessage},
      {"pin, a CA file that does not decide", "127.0.0.1", central.fingerprint(), other_ca, ""},
      {"pin, a CA file without certificates", "127.0.0.1", central.fingerprint(), empty_ca,
       "ca_file holds no certificate"},
      {"CA file", "localhost", "", own_ca, ""},
      {"another CA file", "localhost", "", other_ca, "the central server did not answer: "},
      {"the system's trust", "localhost", "", "", "the central server did not answer: "},
      {"missing CA file", "localhost", "", dir_ + "/missing.pem", "open " + dir_},
  };
  for (const Case& c : cases) {
    config::CentralConfig s;
    s.url = central.url(c.host);
    s.token = "tok";
    s.cert_sha256 = c.pin;
    s.ca_file = c.ca;
    int before = central.requests();
    auto got = FetchCentral(s);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
      EXPECT_EQ(boost::json::serialize(*got), R"({"users":[]})") << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_TRUE(got.status().message().starts_with(c.want))
          << c.what << ": " << got.status().message();
      // Refused during the handshake: the token was never sent.
      EXPECT_EQ(central.requests(), before) << c.what;
    }
  }
}

TEST_F(FetchTest, AnswersAndTheirMessages) {
  TestCentral central(/*tls=*/false);
  std::string big(kCentralMaxAnswer - 40, 'x');
  std::string exactly_max = R"({"sections": {}, "pad": ")" + big + "\"}";
  exactly_max.insert(exactly_max.size() - 2, kCentralMaxAnswer - exactly_max.size(), 'x');
  ASSERT_EQ(exactly_max.size(), kCentralMaxAnswer);
  struct Case {
    TestCentral::Answer answer;
    std::string want;  // "" for success
  } cases[] = {
      {{"200 OK", R"({"sections": {"users": null}})", ""}, ""},
      {{"200 OK", exactly_max, ""}, ""},
      {{"200 OK", exactly_max + " ", ""}, "the central server's answer is too large"},
      {{"200 OK", "<html>hello</html>", ""}, kNotSettings},
      {{"200 OK", R"({"sections": 5})", ""}, kNotSettings},
      {{"200 OK", R"({"users": []})", ""}, kNotSettings},
      {{"200 OK", R"({"sections": {}} trailing)", ""}, kNotSettings},
      {{"403 Forbidden", R"({"error": "invalid API token"})", ""},
       "the central server refused: invalid API token"},
      {{"302 Found", "", "Location: https://elsewhere.example/\r\n"},
       "the central server refused: 302 Found"},
      {{"500 Internal Server Error", "oops", ""},
       "the central server refused: 500 Internal Server Error"},
  };
  config::CentralConfig s;
  s.url = central.url() + "//";
  s.token = "qlt_abc";
  for (const Case& c : cases) {
    central.Set(c.answer);
    auto got = FetchCentral(s);
    std::string what = c.answer.status + " " + c.answer.body.substr(0, 40);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << what << ": " << got.status().message();
    } else {
      EXPECT_EQ(got.ok() ? "" : got.status().message(), c.want) << what;
    }
  }
  std::string req = central.last_request();
  // The request names the sections taken: the default ones here.
  EXPECT_TRUE(req.starts_with("GET /api/central/config?sections=users,security HTTP/1.1\r\n"))
      << req;
  EXPECT_NE(req.find("\r\nAuthorization: Bearer qlt_abc\r\n"), std::string::npos) << req;
  s.sections = {"ldap", "users", "hooks"};
  (void)FetchCentral(s);
  req = central.last_request();
  EXPECT_TRUE(req.starts_with("GET /api/central/config?sections=ldap,users,hooks HTTP/1.1\r\n"))
      << req;
}

TEST_F(FetchTest, TheTokenNeverAppearsInAFailure) {
  config::CentralConfig s;
  s.token = "qlt-secret-token";
  s.url = "http://qlt-secret-token.invalid:1/";
  auto got = FetchCentral(s);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.status().message().starts_with("the central server did not answer: "))
      << got.status().message();
  EXPECT_EQ(got.status().message().find("qlt-secret-token"), std::string::npos)
      << got.status().message();
  EXPECT_NE(got.status().message().find("(token)"), std::string::npos) << got.status().message();
}

TEST(PinTest, ComparesTheDigestOfTheCertificate) {
  std::string der = "certificate bytes";
  std::string hex = base::Sha256Hex(der);
  EXPECT_TRUE(PinMatches(der, hex));
  EXPECT_TRUE(PinMatches(der, WithColons(hex)));
  EXPECT_FALSE(PinMatches(der + "x", hex));
  EXPECT_FALSE(PinMatches(der, hex.substr(0, 62)));
  EXPECT_FALSE(PinMatches(der, ""));
}

// The Manager's side, against a plain HTTP central on loopback.
class CentralTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    config::CentralConfig c;
    c.url = central_.url();
    c.token = "qlt_central";
    cfg_.central = c;
  }
  // An answer whose users are `users` (JSON) and whose security section
  // allows `max` connections.
  static TestCentral::Answer Sections(const std::string& users, int max = 7) {
    return {"200 OK",
            R"({"sections": {"commands": null, "email": null, "hooks": null, "ldap": null, "log": null,
               "security": {"max_connections": )" +
                std::to_string(max) + R"(}, "users": )" + users + "}}",
            ""};
  }
  std::string Zed() const {
    return R"([{"username": "zed", "password_hash": ")" + TestHash("zed-pw") +
           R"(", "permissions": ["read"]}])";
  }
  int64_t FileMtime() const {
    struct stat st;
    ::stat(path_.c_str(), &st);
    return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  }
  int Count(const std::string& event) {
    auto e = Events();
    return static_cast<int>(std::count(e.begin(), e.end(), event));
  }

  TestCentral central_{/*tls=*/false};
};

TEST_F(CentralTest, AppliesSavesAuditsAndSkipsWhatDidNotChange) {
  Manager& m = Make();
  central_.Set(Sections(Zed()));
  ASSERT_TRUE(m.SyncCentral().ok());
  config::Config file = FileConfig();
  ASSERT_EQ(file.users.size(), 1u);
  EXPECT_EQ(file.users[0].username, "zed");
  EXPECT_EQ(file.security->max_connections, 7);
  EXPECT_TRUE(file.admin.has_value());  // sections that were not taken stay
  EXPECT_EQ(file.central->token, "qlt_central");
  EXPECT_EQ(Count("central_applied"), 1);

  core::Status st = m.Status();
  ASSERT_TRUE(st.Central.has_value());
  EXPECT_EQ(st.Central->Sections, (std::vector<std::string>{"users", "security"}));
  EXPECT_EQ(st.Central->Interval, 5);
  EXPECT_EQ(st.Central->Synced, now_);
  EXPECT_EQ(st.Central->Changed, now_);
  EXPECT_EQ(st.Central->Error, "");

  auto trail = m.AuditTrail(10);
  ASSERT_TRUE(trail.ok());
  ASSERT_EQ(trail->entries.size(), 1u);
  const audit::Entry& e = trail->entries[0];
  EXPECT_EQ(e.Actor, "central sync");
  EXPECT_EQ(e.Action, "central_applied");
  EXPECT_EQ(e.Target, central_.url());
  EXPECT_EQ(e.Remote, "");
  bool saw_users = false;
  for (const audit::Change& c : e.Changes) saw_users |= c.Path.starts_with("users");
  EXPECT_TRUE(saw_users);

  // The same answer again: nothing written, only the time of the pull moves.
  base::SysTime first = now_;
  int64_t mtime = FileMtime();
  now_ += std::chrono::minutes(5);
  ASSERT_TRUE(m.SyncCentral().ok());
  EXPECT_EQ(FileMtime(), mtime);
  EXPECT_EQ(Count("central_applied"), 1);
  st = m.Status();
  EXPECT_EQ(st.Central->Synced, now_);
  EXPECT_EQ(st.Central->Changed, first);
}

TEST_F(CentralTest, FailuresChangeNothingAndAreReportedOncePerMessage) {
  Manager& m = Make();
  std::string before = FileText();
  struct Case {
    TestCentral::Answer answer;
    std::string want;  // the message's start
  } cases[] = {
      {{"200 OK", "{\"sections\": ", ""}, kNotSettings},
      {Sections(R"([{"username": "a:b", "password_hash": ")" + TestHash("x") + "\"}]"),
       "the central settings are not valid here, so they were not taken: users[0].username"},
      {Sections(R"([{"username": "x", "colour": "red"}])"), "users: "},
      {{"200 OK", R"({"sections": {"users": []}})", ""},
       "the central server did not send \"security\": is it an older version?"},
      {{"401 Unauthorized", R"({"error": "invalid API token"})", ""},
       "the central server refused: invalid API token"},
  };
  int failed = 0;
  for (const Case& c : cases) {
    central_.Set(c.answer);
    for (int i = 0; i < 2; ++i) {
      base::Status s = m.SyncCentral();
      ASSERT_FALSE(s.ok()) << c.want;
      EXPECT_TRUE(s.message().starts_with(c.want)) << s.message();
      EXPECT_EQ(m.Status().Central->Error, s.message());
    }
    // Repeated unchanged, a failure is logged once.
    EXPECT_EQ(Count("central_failed"), ++failed) << c.want;
    EXPECT_EQ(FileText(), before) << c.want;
  }
  EXPECT_EQ(Count("central_recovered"), 0);
  EXPECT_FALSE(m.Status().Central->Synced.has_value());

  central_.Set(Sections(Zed()));
  ASSERT_TRUE(m.SyncCentral().ok());
  EXPECT_EQ(Count("central_recovered"), 1);
  EXPECT_EQ(m.Status().Central->Error, "");
}

TEST_F(CentralTest, LocalChangesOfManagedSectionsAreKept) {
  Manager& m = Make();
  central_.Set(Sections(Zed()));
  ASSERT_TRUE(m.SyncCentral().ok());
  config::Config change = m.View();
  change.users[0].username = "renamed";
  change.users[0].password = "new-password";
  change.log->retention_days = 3;  // not managed: taken
  ASSERT_TRUE(m.ApplyIf(change).ok());
  config::Config file = FileConfig();
  ASSERT_EQ(file.users.size(), 1u);
  EXPECT_EQ(file.users[0].username, "zed");
  EXPECT_EQ(file.log->retention_days, 3);
}

TEST_F(CentralTest, OnDemandOnlyWhenConfiguredAndStatusFollowsTheSection) {
  cfg_.central->disabled = true;
  Manager& m = Make();
  EXPECT_EQ(m.SyncCentral().message(), "this server does not take settings from a central server");
  EXPECT_FALSE(m.Status().Central.has_value());
  EXPECT_EQ(central_.requests(), 0);
}

TEST_F(CentralTest, TheLoopPullsAtStartAndEndsWithTheServers) {
  cfg_.central->interval_minutes = 1;
  Manager& m = Make();
  central_.Set(Sections(Zed()));
  ASSERT_TRUE(m.Start().ok());
  // A stop that comes while the pull is under way drops its outcome, so the
  // pull is let finish first.
  for (int i = 0; i < 200 && !m.Status().Central->Synced; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(central_.requests(), 1);
  ASSERT_TRUE(m.Stop().ok());
  // The last results stay visible while the servers are stopped.
  EXPECT_EQ(m.Status().Central->Interval, 1);
  EXPECT_TRUE(m.Status().Central->Synced.has_value());
  EXPECT_EQ(FileConfig().users[0].username, "zed");
}

TEST_F(CentralTest, ServesEverySectionWithHashedPasswords) {
  cfg_.central.reset();
  cfg_.users[0].password_hash.clear();
  cfg_.users[0].password = "plain-pw";
  Manager& m = Make();
  auto got = m.CentralSections();
  ASSERT_TRUE(got.ok()) << got.status().message();
  std::vector<std::string> keys;
  for (const auto& kv : *got) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"commands", "email", "hooks", "ldap", "log",
                                            "security", "users"}));
  EXPECT_TRUE((*got)["security"].is_null());
  std::string text = boost::json::serialize(*got);
  EXPECT_EQ(text.find("plain-pw"), std::string::npos);
  const auto& alice = (*got)["users"].as_array()[0].as_object();
  EXPECT_TRUE(base::BcryptCompare(std::string(alice.at("password_hash").as_string()), "plain-pw"));
  // The stored file keeps what it had.
  EXPECT_EQ(FileConfig().users[0].password, "plain-pw");
}

TEST_F(CentralTest, ServesOnlyTheSectionsAskedForAndShared) {
  cfg_.central = config::CentralConfig{};
  cfg_.central->disabled = true;  // serving does not depend on pulling
  cfg_.central->serve_sections = {"users", "security", "log"};
  Manager& m = Make();
  auto keys = [](const boost::json::object& o) {
    std::vector<std::string> out;
    for (const auto& kv : o) out.emplace_back(kv.key());
    return out;
  };
  using Names = std::vector<std::string>;
  struct Case {
    Names asked, want;
  } cases[] = {
      {{}, {"log", "security", "users"}},  // a caller that names none: all that is shared
      {{"users", "security"}, {"security", "users"}},
      {{"users", "users"}, {"users"}},
      {{"log"}, {"log"}},
      // A section this server does not know is left out: the caller then
      // says which one is missing.
      {{"users", "widgets"}, {"users"}},
  };
  for (const Case& c : cases) {
    auto got = m.CentralSections(c.asked);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(keys(*got), c.want);
  }
  const std::pair<Names, std::string> refused[] = {
      {{"users", "ldap"}, "this server does not share the section \"ldap\""},
      {{"email", "users", "hooks"}, "this server does not share the sections \"email\", \"hooks\""},
  };
  for (const auto& [asked, message] : refused) {
    auto got = m.CentralSections(asked);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.status(), kErrNotShared));
    EXPECT_EQ(got.status().message(), message);
  }
}

}  // namespace
}  // namespace varuzozor::core
