#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "base/file.h"
#include "core/model_test_util.h"

namespace varuzozor::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ChangesTest : public ModelTest {
 protected:
  // Every kind of secret the file can hold.
  void AddSecrets() {
    cfg_.hooks = {{"https://hooks.example/a", {"upload"}, "hook-secret-a", false, false, ""},
                  {"https://hooks.example/b", {}, "hook-secret-b", false, false, ""}};
    config::EmailConfig e;
    e.host = "mail.example";
    e.username = "mailer";
    e.password = "mail-secret";
    e.from = "ql@example.com";
    e.to = {"ops@example.com"};
    cfg_.email = e;
    config::LDAPConfig l;
    l.url = "ldaps://dir.example";
    l.bind_dn = "cn=svc";
    l.bind_password = "bind-secret";
    l.base_dn = "dc=example";
    l.groups = {{"cn=staff", "", {"read"}}};
    cfg_.ldap = l;
    config::CentralConfig c;
    c.url = "https://central.example";
    c.token = "central-secret";
    c.disabled = true;  // stored, but no section is managed centrally
    cfg_.central = c;
    config::ClusterConfig k;
    k.disabled = true;
    k.etcd.emplace();
    k.etcd->endpoints = {"https://etcd.example:2379"};
    k.etcd->username = "node";
    k.etcd->password = "etcd-secret";
    cfg_.cluster = k;
    config::TokenConfig t;
    t.id = "0a0b0c0d";
    t.label = "backup";
    t.hash = HashToken("qlt_x");
    t.scope = "read";
    t.created = base::UtcTimestamp(now_);
    cfg_.tokens = {t};
  }
  static constexpr const char* kSecrets[] = {"hook-secret-a", "hook-secret-b",  "mail-secret",
                                             "bind-secret",   "central-secret", "etcd-secret",
                                             "$2"};
};

TEST_F(ChangesTest, ViewCarriesMarkersInsteadOfSecrets) {
  AddSecrets();
  Manager& m = Make();
  config::Config v = m.View();
  EXPECT_FALSE(v.admin.has_value());
  EXPECT_TRUE(v.tokens.empty());
  EXPECT_EQ(v.data_dir, "");
  EXPECT_TRUE(v.hooks[0].has_secret);
  EXPECT_TRUE(v.email->has_password);
  EXPECT_TRUE(v.ldap->has_bind_password);
  EXPECT_TRUE(v.central->has_token);
  EXPECT_TRUE(v.cluster->etcd->has_password);
  EXPECT_EQ(v.security, config::DefaultSecurity());  // defaults shown where the file has none
  EXPECT_EQ(v.log, config::LogConfig{});
  std::string text = config::Encode(v);
  for (const char* secret : kSecrets) EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  EXPECT_EQ(v.users[1].public_keys, cfg_.users[1].public_keys);

  std::string tag = ConfigTag(v);
  EXPECT_EQ(tag.size(), 26u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag, ConfigTag(m.View()));
}

TEST_F(ChangesTest, SendingTheViewBackKeepsEverySecret) {
  AddSecrets();
  Manager& m = Make();
  config::Config before = FileConfig();
  ASSERT_TRUE(m.ApplyIf(m.View()).ok());
  config::Config after = FileConfig();
  // Only the guard and log settings are now written out.
  before.security = config::DefaultSecurity();
  before.log = config::LogConfig{};
  EXPECT_EQ(after, before);
}

TEST_F(ChangesTest, MergeCarriesOverWhatTheClientCouldNotSee) {
  AddSecrets();
  config::Config stored = cfg_;
  ASSERT_TRUE(stored.Validate().ok());
  const config::Config view = ViewOf(stored);
  struct Case {
    std::string name;
    std::function<void(config::Config&)> edit;
    std::function<void(const config::Config&)> expect;
  };
  const Case cases[] = {
      {"email: from changed", [](config::Config& c) { c.email->from = "new@example.com"; },
       [](const config::Config& m) { EXPECT_EQ(m.email->password, "mail-secret"); }},
      {"email: host changed", [](config::Config& c) { c.email->host = "other.example"; },
       [](const config::Config& m) { EXPECT_EQ(m.email->password, ""); }},
      {"email: user changed", [](config::Config& c) { c.email->username = "x"; },
       [](const config::Config& m) { EXPECT_EQ(m.email->password, ""); }},
      {"email: new password", [](config::Config& c) { c.email->password = "typed"; },
       [](const config::Config& m) { EXPECT_EQ(m.email->password, "typed"); }},
      {"email: marker off", [](config::Config& c) { c.email->has_password = false; },
       [](const config::Config& m) { EXPECT_EQ(m.email->password, ""); }},
      {"ldap: kept", [](config::Config& c) { c.ldap->base_dn = "dc=other"; },
       [](const config::Config& m) { EXPECT_EQ(m.ldap->bind_password, "bind-secret"); }},
      {"ldap: bind dn changed", [](config::Config& c) { c.ldap->bind_dn = "cn=other"; },
       [](const config::Config& m) { EXPECT_EQ(m.ldap->bind_password, ""); }},
      {"central: kept", [](config::Config& c) { c.central->interval_minutes = 5; },
       [](const config::Config& m) { EXPECT_EQ(m.central->token, "central-secret"); }},
      {"central: url changed", [](config::Config& c) { c.central->url = "https://x.example"; },
       [](const config::Config& m) { EXPECT_EQ(m.central->token, ""); }},
      {"etcd: kept", [](config::Config& c) { c.cluster->etcd->prefix = "/b/"; },
       [](const config::Config& m) { EXPECT_EQ(m.cluster->etcd->password, "etcd-secret"); }},
      {"etcd: endpoint changed",
       [](config::Config& c) { c.cluster->etcd->endpoints = {"https://elsewhere.example:2379"}; },
       [](const config::Config& m) { EXPECT_EQ(m.cluster->etcd->password, ""); }},
      {"etcd: user changed", [](config::Config& c) { c.cluster->etcd->username = "other"; },
       [](const config::Config& m) { EXPECT_EQ(m.cluster->etcd->password, ""); }},
      {"sections left out",
       [](config::Config& c) {
         c.email.reset();
         c.ldap.reset();
         c.central.reset();
         c.cluster.reset();
       },
       [&](const config::Config& m) {
         EXPECT_EQ(m.cluster, stored.cluster);
         EXPECT_EQ(m.email, stored.email);
         EXPECT_EQ(m.ldap, stored.ldap);
         EXPECT_EQ(m.central, stored.central);
       }},
      {"hook address edited",
       [](config::Config& c) {
         c.hooks[0].url = "https://hooks.example/a2";
         c.hooks[0].secret_of = "https://hooks.example/a";
       },
       [](const config::Config& m) {
         EXPECT_EQ(m.hooks[0].secret, "hook-secret-a");
         EXPECT_EQ(m.hooks[1].secret, "hook-secret-b");
       }},
      {"hook address still used",
       [](config::Config& c) {
         c.hooks[0].url = "https://hooks.example/a2";
         c.hooks[0].secret_of = "https://hooks.example/b";  // b still exists
       },
       [](const config::Config& m) {
         EXPECT_EQ(m.hooks[0].secret, "");
         EXPECT_EQ(m.hooks[1].secret, "hook-secret-b");
       }},
      {"secret claimed once",
       [](config::Config& c) {
         c.hooks[0].url = "https://hooks.example/a2";
         c.hooks[0].secret_of = "https://hooks.example/a";
         c.hooks[1].url = "https://hooks.example/a3";
         c.hooks[1].secret_of = "https://hooks.example/a";
       },
       [](const config::Config& m) {
         EXPECT_EQ(m.hooks[0].secret, "hook-secret-a");
         EXPECT_EQ(m.hooks[1].secret, "");
       }},
      {"hash sent by the client", [](config::Config& c) { c.users[0].password_hash = "$2b$x"; },
       [](const config::Config& m) { EXPECT_EQ(m.users[0].password_hash, TestHash("alice-pw")); }},
      {"what the API can't touch",
       [](config::Config& c) {
         c.admin.reset();
         c.tokens.clear();
         c.data_dir = "/elsewhere";
       },
       [&](const config::Config& m) {
         EXPECT_EQ(m.admin, stored.admin);
         EXPECT_EQ(m.tokens, stored.tokens);
         EXPECT_EQ(m.data_dir, stored.data_dir);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config next = view;
    c.edit(next);
    auto merged = Merge(stored, next);
    ASSERT_TRUE(merged.ok()) << merged.status().message();
    EXPECT_FALSE(merged->hooks[0].has_secret || merged->email->has_password ||
                 merged->ldap->has_bind_password || merged->central->has_token ||
                 merged->cluster->etcd->has_password);
    c.expect(*merged);
  }

  // Hooks and commands: an empty list that was sent removes them all, one
  // that was not sent keeps them.
  config::Config next = view;
  next.hooks.clear();
  EXPECT_TRUE(Merge(stored, next)->hooks.empty());
  EXPECT_EQ(Merge(stored, next, Sent{false, true})->hooks, stored.hooks);
}

TEST_F(ChangesTest, AccountPasswordsAreHashedAndNeverLost) {
  config::Config stored = cfg_;
  stored.users.push_back({"dave", "plain-in-file", "", {}, "", {"read"}});
  config::Config next = ViewOf(stored);
  next.users[0].password = "new-alice";
  auto m = Merge(stored, next);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(base::BcryptCompare(m->users[0].password_hash, "new-alice"));
  EXPECT_EQ(m->users[0].password, "");
  EXPECT_TRUE(m->users[1].password_hash.empty());  // key-only stays so
  EXPECT_TRUE(base::BcryptCompare(m->users[2].password_hash, "plain-in-file"));
  EXPECT_EQ(m->users[2].password, "");

  next = ViewOf(stored);
  next.users[0].username = "alicia";  // renamed: a new account
  EXPECT_EQ(Merge(stored, next).status().message(),
            "account \"alicia\" is new and needs a password or a public key");
  next = ViewOf(stored);
  next.users[1].public_keys.clear();
  EXPECT_EQ(Merge(stored, next).status().message(),
            "account \"carol\" needs a password or a public key");
  next = ViewOf(stored);
  next.users[0].password = std::string(73, 'x');
  EXPECT_THAT(Merge(stored, next).status().message(), StartsWith("users[0]: "));
}

TEST_F(ChangesTest, SecretChangesAreReportedHidden) {
  AddSecrets();
  Manager& m = Make();
  ApplyOptions audited;
  audited.audit_url = [](std::string_view url) { return "<" + std::string(url) + ">"; };
  const std::string hidden = "(hidden)";
  struct Case {
    std::string name;
    std::function<void(config::Config&)> edit;
    std::vector<audit::Change> want;
  };
  const Case cases[] = {
      {"nothing", [](config::Config&) {}, {}},
      {"account password", [](config::Config& c) { c.users[0].password = "new-alice-pw"; },
       {{"users[alice].password_hash", hidden, hidden}}},
      {"first password of a key-only account",
       [](config::Config& c) { c.users[1].password = "carol-first"; },
       {{"users[carol].password_hash", "", hidden}}},
      {"webhook secret", [](config::Config& c) { c.hooks[0].secret = "new-hook-secret"; },
       {{"hooks[<https://hooks.example/a>].secret", hidden, hidden}}},
      {"mail password", [](config::Config& c) { c.email->password = "new-mail-secret"; },
       {{"email.password", hidden, hidden}}},
      {"bind password", [](config::Config& c) { c.ldap->bind_password = "new-bind-secret"; },
       {{"ldap.bind_password", hidden, hidden}}},
      {"central token", [](config::Config& c) { c.central->token = "new-central-secret"; },
       {{"central.token", hidden, hidden}}},
      {"etcd password", [](config::Config& c) { c.cluster->etcd->password = "new-etcd-secret"; },
       {{"cluster.etcd.password", hidden, hidden}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config next = m.View();
    c.edit(next);
    ApplyReport report;
    ASSERT_TRUE(m.ApplyIf(next, audited, &report).ok());
    EXPECT_EQ(report.changes, c.want);
  }
  // Without the option nothing is compared.
  config::Config next = m.View();
  next.security->max_connections = 9;
  ApplyReport report;
  ASSERT_TRUE(m.ApplyIf(next, {}, &report).ok());
  EXPECT_TRUE(report.changes.empty());
}

TEST_F(ChangesTest, PasswordsAreHashedOutsideTheLockAndCapped) {
  Manager& m = Make();
  config::Config next = m.View();
  for (int i = 0; i < 21; ++i) {
    config::UserConfig u;
    u.username = "u" + std::to_string(i);
    u.password = "password-" + std::to_string(i);
    u.permissions = {"read"};
    next.users.push_back(u);
  }
  std::string file = FileText();
  base::Status s = m.ApplyIf(next);
  EXPECT_TRUE(base::Is(s, kErrInvalidConfig));
  EXPECT_EQ(s.message(),
            "invalid configuration: users: at most 20 passwords can be set in one change");
  EXPECT_EQ(FileText(), file);

  // Twenty are hashed at the real cost without holding up any reader.
  next.users.pop_back();
  std::atomic<bool> done{false};
  auto start = std::chrono::steady_clock::now();
  std::thread change([&] {
    EXPECT_TRUE(m.ApplyIf(next).ok());
    done = true;
  });
  std::chrono::steady_clock::duration longest{};
  while (!done) {
    auto t = std::chrono::steady_clock::now();
    (void)m.Status();
    longest = std::max(longest, std::chrono::steady_clock::now() - t);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  change.join();
  auto total = std::chrono::steady_clock::now() - start;
  EXPECT_LT(longest, total / 2) << "longest read "
                                << std::chrono::duration<double>(longest).count() << " s of "
                                << std::chrono::duration<double>(total).count() << " s";
  config::Config saved = FileConfig();
  ASSERT_EQ(saved.users.size(), 22u);
  for (int i = 0; i < 20; ++i) {
    const config::UserConfig& u = saved.users[2 + i];
    EXPECT_EQ(u.password, "");
    EXPECT_TRUE(base::BcryptCompare(u.password_hash, "password-" + std::to_string(i))) << i;
  }
  next = m.View();
  next.users[1].password = std::string(73, 'x');
  EXPECT_THAT(m.ApplyIf(next).message(), StartsWith("invalid configuration: users[1]: "));
}

TEST_F(ChangesTest, StaleTagIsRefusedAndChangesNothing) {
  Manager& m = Make();
  std::string old_tag = ConfigTag(m.View());
  config::Config next = m.View();
  next.security->max_connections = 300;
  ASSERT_TRUE(m.ApplyIf(next, Checked(old_tag)).ok());
  std::string file = FileText();

  next.security->max_connections = 400;
  base::Status s = m.ApplyIf(next, Checked(old_tag));
  EXPECT_TRUE(base::Is(base::Wrap(s, "PUT /api/config"), kErrSettingsChanged)) << s.message();
  EXPECT_EQ(FileText(), file);
  EXPECT_EQ(m.View().security->max_connections, 300);
  EXPECT_TRUE(m.ApplyIf(next, Checked(ConfigTag(m.View()))).ok());
  EXPECT_EQ(m.View().security->max_connections, 400);
}

TEST_F(ChangesTest, InvalidChangeIsRefusedWithEveryProblem) {
  Manager& m = Make();
  ASSERT_TRUE(m.Start().ok());
  std::string file = FileText();
  config::Config next = m.View();
  next.servers[0].port = 0;
  next.log->max_mb = -1;
  base::Status s = m.ApplyIf(next);
  EXPECT_TRUE(base::Is(s, kErrInvalidConfig));
  EXPECT_EQ(s.message(),
            "invalid configuration: servers[0].port: 0 is outside 1-65535\n"
            "log.max_mb: must not be negative");
  EXPECT_EQ(FileText(), file);
  EXPECT_EQ(m.View().servers[0].port, 2222);
  EXPECT_EQ(fakes_.made().size(), 1u);
  EXPECT_FALSE(fakes_.last()->stopped());
}

TEST_F(ChangesTest, RestartsTheServersOnlyWhenTheyServeTheChange) {
  Manager& m = Make();
  ASSERT_TRUE(m.Start().ok());
  config::Config next = m.View();
  next.hooks = {{"https://hooks.example/new", {}, "s", false, false, ""}};
  next.security->max_connections = 10;
  // Bandwidth limits reach running connections in place.
  next.users[0].download_limit_kib_s = 100;
  next.security->upload_limit_kib_s = 5;
  ApplyReport report;
  ASSERT_TRUE(m.ApplyIf(next, {}, &report).ok());
  EXPECT_FALSE(report.restarted);
  EXPECT_THAT(Events(), ElementsAre("listening", "config_saved"));
  EXPECT_EQ(fakes_.made().size(), 1u);
  auto rates = m.Rates();
  ASSERT_EQ(rates.size(), 2u);
  EXPECT_EQ(rates[0].account, next.users[0].username);
  EXPECT_EQ(rates[0].limit, (rate::Limit{5 * 1024, 100 * 1024}));
  EXPECT_EQ(rates[1].limit, (rate::Limit{5 * 1024, 0}));

  // A changed entry is replaced alone; the set keeps running.
  next = m.View();
  next.servers[0].port = 2223;
  ASSERT_TRUE(m.ApplyIf(next, {}, &report).ok());
  EXPECT_FALSE(report.restarted);
  EXPECT_TRUE(report.start_error.ok());
  EXPECT_THAT(Events(), ElementsAre("listening", "config_saved", "listening", "config_saved"));
  EXPECT_EQ(m.Status().Servers[0].Address, "127.0.0.1:2223");
  ASSERT_EQ(fakes_.made().size(), 2u);
  EXPECT_TRUE(fakes_.made()[0]->stopped());
  EXPECT_TRUE(m.Status().Running);

  // A new root folder restarts every server.
  next = m.View();
  next.root = dir_ + "/other";
  std::filesystem::create_directories(next.root);
  ASSERT_TRUE(m.ApplyIf(next, {}, &report).ok());
  EXPECT_TRUE(report.restarted);
  EXPECT_THAT(Events(), ElementsAre("listening", "config_saved", "listening", "config_saved",
                                    "stopped", "listening", "config_saved"));
}

TEST_F(ChangesTest, ReadersDoNotWaitWhileAChangeIsSavedAndTakenByTheServers) {
  Manager& m = Make();
  ASSERT_TRUE(m.Start().ok());
  auto token = m.CreateToken("reader", "read");
  ASSERT_TRUE(token.ok());
  const std::string old_tag = ConfigTag(m.View());
  // Binding the added entry takes 400 ms, as a slow listener would.
  std::atomic<bool> building{false};
  fakes_.on_build = [&](const server::BuildArgs&) {
    building = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  };
  config::Config next = m.View();
  next.servers.push_back(next.servers[0]);
  next.servers[1].port = 2223;
  ApplyReport report;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(m.ApplyIf(next, {}, &report).ok());
    done = true;
  });
  while (!building && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Each page request while the change is under way: the session lookup,
  // the token lookup and its use, the view and the status.
  std::chrono::steady_clock::duration slowest{};
  int rounds = 0;
  std::string tag_seen;
  while (!done) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(m.LookupAdmin("").has_value());
    EXPECT_TRUE(m.LookupToken(token->first).has_value());
    m.TouchToken(token->second.ID);
    tag_seen = ConfigTag(m.View());
    EXPECT_TRUE(m.Status().Running);
    (void)m.Sessions();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    ++rounds;
  }
  writer.join();
  EXPECT_GT(rounds, 1);
  EXPECT_LT(slowest, std::chrono::milliseconds(100));
  // Readers saw the old configuration or the new one, never anything else.
  EXPECT_TRUE(tag_seen == old_tag || tag_seen == report.tag) << tag_seen;
  // The answer is built from the change itself, with the tag a read gives.
  EXPECT_EQ(report.tag, ConfigTag(m.View()));
  EXPECT_EQ(report.view, m.View());
  EXPECT_EQ(report.view.servers.size(), 2u);
  EXPECT_EQ(m.Status().Servers.size(), 2u);
}

TEST_F(ChangesTest, AChangeSavedWhileAnotherIsTakenByTheServersEndsInEffect) {
  Manager& m = Make();
  ASSERT_TRUE(m.Start().ok());
  std::atomic<int> builds{0};
  fakes_.on_build = [&](const server::BuildArgs&) {
    ++builds;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  config::Config first = m.View();
  first.servers.push_back(first.servers[0]);
  first.servers[1].port = 2223;
  std::thread slow([&] { EXPECT_TRUE(m.ApplyIf(first).ok()); });
  while (builds == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Saved while the first change is still being bound: the later one wins,
  // whichever step puts it into effect.
  config::Config second = m.View();
  ASSERT_EQ(second.servers.size(), 2u);
  second.servers[1].port = 2224;
  EXPECT_TRUE(m.ApplyIf(second).ok());
  slow.join();
  core::Status st = m.Status();
  ASSERT_EQ(st.Servers.size(), 2u);
  EXPECT_TRUE(st.Servers[1].Running);
  EXPECT_EQ(st.Servers[1].Address, "127.0.0.1:2224");
  EXPECT_EQ(FileConfig().servers[1].port, 2224);
  EXPECT_THAT(Events(), ElementsAre("listening", "listening", "config_saved", "listening",
                                    "config_saved"));
}

TEST_F(ChangesTest, FailedStartAfterASavedChangeShowsInStatus) {
  Manager& m = Make();
  ASSERT_TRUE(m.Start().ok());
  fakes_.listen_error[2300] = base::Error("address already in use");
  config::Config next = m.View();
  next.servers[0].port = 2300;
  ApplyReport report;
  ASSERT_TRUE(m.ApplyIf(next, {}, &report).ok());  // saved and in effect
  EXPECT_FALSE(report.restarted);
  EXPECT_EQ(report.start_error.message(), "sftp server on 127.0.0.1:2300: address already in use");
  core::Status st = m.Status();
  EXPECT_FALSE(st.Servers[0].Running);
  EXPECT_EQ(st.Servers[0].Error, report.start_error.message());
  EXPECT_EQ(st.Error, report.start_error.message());
  EXPECT_EQ(FileConfig().servers[0].port, 2300);
  // Announced once the servers have taken it, failure and all.
  std::vector<std::string> events = Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "start_failed");
  EXPECT_EQ(events.back(), "config_saved");

  // The next save retries the entry, whatever it changed.
  fakes_.listen_error.clear();
  next = m.View();
  next.security->max_connections = 7;
  ASSERT_TRUE(m.ApplyIf(next, {}, &report).ok());
  EXPECT_TRUE(report.start_error.ok());
  st = m.Status();
  EXPECT_TRUE(st.Servers[0].Running);
  EXPECT_EQ(st.Servers[0].Error, "");
  EXPECT_EQ(st.Error, "");
}

TEST_F(ChangesTest, FailedSaveChangesNothing) {
  Manager& m = Make();
  ASSERT_TRUE(m.Start().ok());
  std::string file = FileText();
  config::Config next = m.View();
  next.servers[0].port = 2400;
  // A full disk: writes beyond a few bytes fail (EFBIG instead of ENOSPC).
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  tiny.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  base::Status s = m.ApplyIf(next);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_THAT(s.message(), StartsWith("saving configuration: "));
  EXPECT_FALSE(base::Is(s, kErrInvalidConfig));
  EXPECT_EQ(FileText(), file);
  EXPECT_EQ(m.View().servers[0].port, 2222);
  EXPECT_FALSE(fakes_.last()->stopped());
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp")));
  }
}

TEST_F(ChangesTest, FileIsAlwaysTheOldOrTheNewConfiguration) {
  Manager& m = Make();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto c = config::Load(path_);
      if (!c.ok()) {
        ++bad;
      } else if (c->security && c->security->max_connections % 100 != 0) {
        ++bad;
      }
      ++reads;
    }
  });
  for (int i = 1; i <= 20; ++i) {
    config::Config next = m.View();
    next.security->max_connections = 100 * i;
    ASSERT_TRUE(m.ApplyIf(next).ok());
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(ChangesTest, FileEditedByHandIsTakenBeforeAChange) {
  Manager& m = Make();
  ASSERT_TRUE(m.Start().ok());
  std::string tag = ConfigTag(m.View());
  config::Config stale = m.View();
  EditFile([](config::Config& c) {
    c.users.push_back({"dave", "", TestHash("dave-pw"), {}, "", {"read"}});
  });
  stale.security->max_connections = 5;
  base::Status s = m.ApplyIf(stale, Checked(tag));
  EXPECT_TRUE(base::Is(s, kErrSettingsChanged));
  // The edit is in effect and in the view; nothing of the stale change is.
  config::Config v = m.View();
  ASSERT_EQ(v.users.size(), 3u);
  EXPECT_EQ(v.users[2].username, "dave");
  EXPECT_EQ(v.security->max_connections, 200);
  // A new account reaches the running servers without a restart.
  EXPECT_THAT(Events(), ElementsAre("listening", "config_reloaded"));
  EXPECT_EQ(fakes_.made().size(), 1u);
  EXPECT_TRUE(m.Status().Running);
  // Read again, the change goes through and keeps the edit.
  v.security->max_connections = 5;
  ASSERT_TRUE(m.ApplyIf(v, Checked(ConfigTag(m.View()))).ok());
  EXPECT_EQ(FileConfig().users[2].password_hash, TestHash("dave-pw"));
}

TEST_F(ChangesTest, AWriteAfterTheFileCheckKeepsAHandEdit) {
  Manager& m = Make();
  auto made = m.CreateToken("job", "read");
  ASSERT_TRUE(made.ok());
  WaitForFileCheck();
  EditFile([](config::Config& c) {
    c.users.push_back({"dave", "", TestHash("dave-pw"), {}, "", {"read"}});
  });
  WaitForFileCheck();
  // The file check of a token use takes only the secrets; the write of the
  // token's first use then starts from the whole file.
  auto found = m.LookupToken(made->first);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(m.View().users.size(), 2u);
  m.TouchToken(found->ID);
  config::Config file = FileConfig();
  ASSERT_EQ(file.users.size(), 3u);
  EXPECT_EQ(file.users[2].username, "dave");
  EXPECT_TRUE(file.tokens[0].last_used.has_value());
  EXPECT_EQ(m.View().users.size(), 3u);
}

TEST_F(ChangesTest, CentrallyManagedSectionsKeepTheirValues) {
  config::CentralConfig c;
  c.url = "https://central.example";
  c.token = "t";
  c.sections = {"users"};
  cfg_.central = c;
  Manager& m = Make();
  config::Config next = m.View();
  next.users.pop_back();
  next.security->max_connections = 7;
  ASSERT_TRUE(m.ApplyIf(next).ok());
  config::Config file = FileConfig();
  EXPECT_EQ(file.users.size(), 2u);
  EXPECT_EQ(file.security->max_connections, 7);
  EXPECT_EQ(file.central->token, "t");
}

TEST_F(ChangesTest, EveryAuditEntryLogsTheTrailHead) {
  Manager& m = Make();
  for (const char* action : {"login", "servers_stopped"}) {
    audit::Entry e;
    e.Actor = "Alice";
    e.Action = action;
    m.Audit(e);
  }
  auto trail = m.AuditTrail(10);
  ASSERT_TRUE(trail.ok()) << trail.status().message();
  ASSERT_EQ(trail->entries.size(), 2u);
  std::vector<std::string> heads;
  for (const logbuf::Entry& e : logs_->After(0, 1000)) {
    if (e.event != "audit") continue;
    heads.push_back(e.attrs.Find("action")->ToString() + " " + e.attrs.Find("count")->ToString() +
                    " " + e.attrs.Find("hash")->ToString());
  }
  EXPECT_THAT(heads, ElementsAre("login 1 " + trail->entries[1].Hash,
                                 "servers_stopped 2 " + trail->entries[0].Hash));
  // The file beside the trail holds the same head.
  auto head = base::ReadFileLimited(cfg_.data_dir + "/audit.jsonl.head", 4096);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head, R"({"entries":2,"last":")" + trail->entries[0].Hash + "\"}\n");
}

}  // namespace
}  // namespace varuzozor::core
