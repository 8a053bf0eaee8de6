#include "server/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/password.h"
#include "server/fake_listener.h"

namespace varuzozor::server {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

class ServerSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/server_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    cfg_.root = dir_ + "/files";
    cfg_.data_dir = dir_ + "/data";
    std::filesystem::create_directories(cfg_.root);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void AddEntry(std::string protocol, int64_t port, bool disabled = false) {
    config::ServerConfig s;
    s.protocol = std::move(protocol);
    s.bind = "127.0.0.1";
    s.port = port;
    s.disabled = disabled;
    cfg_.servers.push_back(s);
  }

  base::Result<std::shared_ptr<Server>> Start() {
    return Server::Start(cfg_, nullptr, base::Logger(log_), fakes_.Builder());
  }

  std::string dir_;
  config::Config cfg_;
  std::shared_ptr<fake::RecordingHandler> log_ = std::make_shared<fake::RecordingHandler>();
  fake::FakeFactory fakes_;
};

TEST_F(ServerSetTest, RootMustBeAnExistingFolder) {
  AddEntry("sftp", 1);
  cfg_.root = dir_ + "/file";
  std::ofstream(cfg_.root) << "x";
  auto set = Start();
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.status().message(), "root: " + cfg_.root + " is not a folder");

  cfg_.root = dir_ + "/missing";
  set = Start();
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.status().message(), "root: " + cfg_.root + ": No such file or directory");
  EXPECT_TRUE(fakes_.made().empty());
}

TEST_F(ServerSetTest, AnEntryThatCannotListenFailsAloneUnlessNoneCanStart) {
  AddEntry("sftp", 1);
  AddEntry("sftp", 2);
  fakes_.listen_error[2] = base::Error("address already in use");
  auto set = Start();
  ASSERT_TRUE(set.ok()) << set.status().message();
  EXPECT_TRUE((*set)->Entry(0).running);
  EXPECT_FALSE((*set)->Entry(1).running);
  EXPECT_EQ((*set)->Entry(1).error, "sftp server on 127.0.0.1:2: address already in use");
  EXPECT_EQ(log_->Events({"start_failed"}).size(), 1u);
  EXPECT_TRUE((*set)->Stop().ok());

  // With every entry failing nothing stays open and the start fails.
  fakes_.listen_error[1] = base::Error("address already in use");
  std::size_t before = fakes_.made().size();
  set = Start();
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.status().message(),
            "sftp server on 127.0.0.1:1: address already in use\n"
            "sftp server on 127.0.0.1:2: address already in use");
  ASSERT_EQ(fakes_.made().size(), before + 2);
  EXPECT_FALSE(fakes_.made()[before]->served());
}

TEST_F(ServerSetTest, ApplyReplacesOnlyTheEntriesThatChanged) {
  AddEntry("sftp", 1);
  AddEntry("ftp", 2);
  AddEntry("sftp", 3);
  AddEntry("ftp", 6);
  auto set = Start();
  ASSERT_TRUE(set.ok());
  auto made = fakes_.made();
  ASSERT_EQ(made.size(), 4u);
  made[0]->AddSession("s1", "127.0.0.1:4000", "alice");
  // What was already stopped when each new server was built.
  std::vector<std::pair<int64_t, std::vector<bool>>> builds;
  fakes_.on_build = [&](const BuildArgs& a) {
    std::vector<bool> stopped;
    for (auto& m : made) stopped.push_back(m->stopped());
    builds.emplace_back(a.entry.port, stopped);
  };

  config::Config next = cfg_.Clone();
  next.servers[1].port = 4;                 // moves to a new port
  next.servers.erase(next.servers.begin() + 2);  // removed
  next.servers[2].passive_ports = "50000-50010";  // same port, other settings
  AddEntry("sftp", 5);
  next.servers.push_back(cfg_.servers.back());    // added
  ASSERT_TRUE((*set)->Apply(next).ok());

  EXPECT_FALSE(made[0]->stopped());  // unchanged: keeps serving and its session
  EXPECT_EQ((*set)->SessionList().size(), 1u);
  EXPECT_TRUE(made[1]->stopped());
  EXPECT_TRUE(made[2]->stopped());
  EXPECT_TRUE(made[3]->stopped());
  ASSERT_EQ(builds.size(), 3u);
  // The moved and the added entry bind while the old ones still serve; the
  // one on the same port binds after its predecessor closed.
  EXPECT_EQ(builds[0].first, 4);
  EXPECT_THAT(builds[0].second, ElementsAre(false, false, false, false));
  EXPECT_EQ(builds[1].first, 5);
  EXPECT_THAT(builds[1].second, ElementsAre(false, false, false, false));
  EXPECT_EQ(builds[2].first, 6);
  EXPECT_THAT(builds[2].second, ElementsAre(false, true, true, true));
  EXPECT_EQ((*set)->Addr(0), "127.0.0.1:1");
  EXPECT_EQ((*set)->Addr(1), "127.0.0.1:4");
  EXPECT_EQ((*set)->Addr(2), "127.0.0.1:6");
  EXPECT_EQ((*set)->Addr(3), "127.0.0.1:5");
  EXPECT_TRUE((*set)->Stop().ok());
  for (auto& m : fakes_.made()) EXPECT_TRUE(m->stopped());
}

TEST_F(ServerSetTest, ApplyRetriesAnEntryThatCouldNotStart) {
  AddEntry("sftp", 1);
  AddEntry("sftp", 2);
  fakes_.listen_error[2] = base::Error("address already in use");
  auto set = Start();
  ASSERT_TRUE(set.ok());
  EXPECT_EQ((*set)->Apply(cfg_).message(), "sftp server on 127.0.0.1:2: address already in use");
  fakes_.listen_error.clear();
  ASSERT_TRUE((*set)->Apply(cfg_).ok());
  EXPECT_TRUE((*set)->Entry(1).running);
  EXPECT_EQ((*set)->Entry(1).error, "");
  EXPECT_FALSE(fakes_.made()[0]->stopped());
  EXPECT_EQ(fakes_.made().size(), 4u);  // one retry that failed, one that worked
}

TEST_F(ServerSetTest, ApplyTakesNewAccountsAndEndsTheSessionsOfNarrowedOnes) {
  auto user = [](std::string name, std::vector<std::string> perms, std::string home = "") {
    config::UserConfig u;
    u.username = std::move(name);
    u.password_hash = *base::BcryptHash("pw", 4);
    u.permissions = std::move(perms);
    u.home = std::move(home);
    return u;
  };
  cfg_.users = {user("alice", {"read", "write"}), user("bob", {"read"}), user("carol", {"read"}),
                user("erin", {"read"}, "e"), user("fred", {"read"}), user("hank", {"read"})};
  cfg_.users[4].quota_bytes = 1000;
  AddEntry("sftp", 1);
  auto set = Start();
  ASSERT_TRUE(set.ok());
  auto fake = fakes_.made()[0];
  for (std::string u : {"alice", "bob", "carol", "erin", "fred", "hank", "dave", ""}) {
    fake->AddSession("id-" + u, "127.0.0.1:1", u);
  }

  config::Config next = cfg_.Clone();
  next.users[0].permissions = {"read"};          // lost a right
  next.users[1].permissions = {"read", "list"};  // gained one: keeps going
  next.users.erase(next.users.begin() + 2);      // carol removed
  next.users[2].home = "f";                      // erin moved
  next.users[3].quota_bytes = 500;               // fred's quota lowered
  next.users[4].disabled = true;                 // hank disabled
  next.users.push_back(user("gina", {"read"}));
  ASSERT_TRUE((*set)->Apply(next).ok());

  EXPECT_FALSE(fake->stopped());
  EXPECT_THAT(fake->disconnected(), ElementsAre("id-alice", "id-carol", "id-erin", "id-fred", "id-hank"));
  std::map<std::string, std::string> reasons;
  for (const auto& r : log_->Events({"disconnect_forced"})) {
    std::string who, why;
    for (const auto& [k, v] : r.attrs) {
      if (k == "user") who = v;
      if (k == "reason") why = v;
    }
    reasons[who] = why;
  }
  EXPECT_THAT(reasons, ElementsAre(Pair("alice", "the account lost a right"),
                                   Pair("carol", "the account was removed"),
                                   Pair("erin", "the account's home folder changed"),
                                   Pair("fred", "the account's quota was lowered"),
                                   Pair("hank", "the account was disabled")));
  // The next sign-in meets the new accounts.
  ASSERT_NE(fakes_.door, nullptr);
  auto check = [&](std::string name) {
    return fakes_.door->Password(signin::Attempt{.log = base::Logger(log_), .name = name}, "pw");
  };
  EXPECT_TRUE(check("gina").ok());
  EXPECT_EQ(check("carol").outcome, signin::Outcome::kInvalid);
  EXPECT_EQ(check("hank").outcome, signin::Outcome::kDisabled);
  auto alice = check("alice");
  ASSERT_TRUE(alice.account.has_value());
  EXPECT_FALSE(alice.account->Perms.Write);
}

// A session runs until its account's expiry time and ends then, also when
// the time was set by a change while the session ran; other accounts' go on.
TEST_F(ServerSetTest, SessionsEndWhenTheirAccountExpires) {
  auto at = [](std::chrono::milliseconds from_now) {
    return base::FormatRFC3339Nano(
        base::UtcTimestamp(base::SysTime(std::chrono::system_clock::now() + from_now)));
  };
  config::UserConfig u;
  u.password_hash = *base::BcryptHash("pw", 4);
  u.permissions = {"read"};
  cfg_.users = {u, u, u};
  cfg_.users[0].username = "ann";
  cfg_.users[0].expires = at(std::chrono::milliseconds(400));
  cfg_.users[1].username = "ben";
  cfg_.users[1].expires = at(std::chrono::hours(1));
  cfg_.users[2].username = "cy";
  AddEntry("sftp", 1);
  auto set = Start();
  ASSERT_TRUE(set.ok());
  auto fake = fakes_.made()[0];
  for (std::string name : {"ann", "ben", "cy"}) fake->AddSession("id-" + name, "127.0.0.1:1", name);

  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(fake->disconnected().empty());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (fake->disconnected().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(fake->disconnected(), ElementsAre("id-ann"));

  config::Config next = cfg_.Clone();
  next.users[2].expires = at(std::chrono::milliseconds(200));
  ASSERT_TRUE((*set)->Apply(next).ok());
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The fake keeps a cut session listed, so ann's is cut again meanwhile.
  auto cut = [&](const std::string& id) {
    auto d = fake->disconnected();
    return std::find(d.begin(), d.end(), id) != d.end();
  };
  while (!cut("id-cy") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(cut("id-cy"));
  EXPECT_FALSE(cut("id-ben"));
  for (const auto& r : log_->Events({"disconnect_forced"})) {
    for (const auto& [k, v] : r.attrs) {
      if (k == "reason") {
        EXPECT_EQ(v, "the account expired");
      }
      if (k == "user") {
        EXPECT_NE(v, "ben");
      }
    }
  }
  EXPECT_EQ(fakes_.door->Password(signin::Attempt{.log = base::Logger(log_), .name = "cy"}, "pw")
                .outcome,
            signin::Outcome::kExpired);
  EXPECT_TRUE((*set)->Stop().ok());
}

TEST_F(ServerSetTest, SlotsFollowConfigurationPositions) {
  AddEntry("sftp", 1, /*disabled=*/true);
  AddEntry("sftp", 2);
  AddEntry("sftp", 3);
  auto set = Start();
  ASSERT_TRUE(set.ok()) << set.status().message();
  ASSERT_EQ(fakes_.made().size(), 2u);
  auto third = fakes_.made()[1];
  third->AddSession("abc", "10.0.0.1:5000", "alice");

  EXPECT_EQ((*set)->Addr(0), "");
  EXPECT_EQ((*set)->Sessions(0), 0);
  EXPECT_EQ((*set)->Addr(2), "127.0.0.1:3");
  EXPECT_EQ((*set)->Sessions(2), 1);
  EXPECT_EQ((*set)->Addr(7), "");
  auto list = (*set)->SessionList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Server, 2);

  EXPECT_FALSE((*set)->Disconnect(""));
  EXPECT_FALSE((*set)->Disconnect("nope"));
  EXPECT_TRUE(log_->Events({"disconnect_forced"}).empty());
  EXPECT_TRUE((*set)->Disconnect("abc"));
  EXPECT_THAT(third->disconnected(), ElementsAre("abc"));
  auto forced = log_->Events({"disconnect_forced"});
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_THAT(forced[0].attrs, ElementsAre(Pair("proto", "sftp"), Pair("remote", "10.0.0.1:5000"),
                                           Pair("user", "alice"), Pair("id", "abc")));

  auto listening = log_->Events({"listening"});
  ASSERT_EQ(listening.size(), 2u);
  EXPECT_THAT(listening[1].attrs,
              ElementsAre(Pair("proto", "sftp"), Pair("address", "127.0.0.1:3")));
  EXPECT_TRUE((*set)->Stop().ok());
  EXPECT_TRUE(third->stopped());
}

TEST_F(ServerSetTest, ServeErrorsAreQueuedAndStopJoinsErrors) {
  AddEntry("sftp", 1);
  AddEntry("sftp", 2);
  auto set = Start();
  ASSERT_TRUE(set.ok());
  fakes_.made()[0]->Fail(base::Error("accept: too many open files"));
  std::stop_source never;
  auto err = (*set)->Errors().Wait(never.get_token());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "sftp server: accept: too many open files");

  fakes_.made()[0]->SetStopError(base::Error("one"));
  fakes_.made()[1]->SetStopError(base::Error("two"));
  EXPECT_EQ((*set)->Stop().message(), "one\ntwo");
  EXPECT_EQ((*set)->Stop().message(), "one\ntwo");  // once
  EXPECT_EQ(fakes_.made()[1]->stop_calls(), 1);
}

TEST_F(ServerSetTest, RealBuilderServesFtpAndRefusesUnknownProtocols) {
  AddEntry("ftp", 0);
  auto set = Server::Start(cfg_, nullptr, base::Logger(log_), Build);
  ASSERT_TRUE(set.ok()) << set.status().message();
  EXPECT_NE((*set)->Addr(0), "");
  EXPECT_TRUE((*set)->Stop().ok());

  cfg_.servers = {};
  AddEntry("gopher", 70);
  set = Server::Start(cfg_, nullptr, base::Logger(log_), Build);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.status().message(), "gopher server on 127.0.0.1:70: unknown protocol \"gopher\"");
}

TEST_F(ServerSetTest, RealSftpServerListensAndGreets) {
  AddEntry("sftp", 0);
  auto set = Server::Start(cfg_, nullptr, base::Logger(log_), Build);
  ASSERT_TRUE(set.ok()) << set.status().message();
  std::string addr = (*set)->Addr(0);
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  EXPECT_TRUE(std::filesystem::exists(cfg_.data_dir + "/sftp-host-key"));

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(10))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  char buf[64] = {};
  ASSERT_GT(read(fd, buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::string(buf).rfind("SSH-2.0-Tarnwick", 0), 0u) << buf;
  close(fd);
  EXPECT_TRUE((*set)->Stop().ok());
  EXPECT_EQ((*set)->Errors().TryTake(), std::nullopt);
}

TEST(ErrorQueueTest, BoundedAndWakesOnStop) {
  ErrorQueue q(1);
  EXPECT_TRUE(q.Offer(base::Error("a")));
  EXPECT_FALSE(q.Offer(base::Error("b")));
  EXPECT_EQ(q.TryTake()->message(), "a");
  EXPECT_FALSE(q.TryTake().has_value());

  std::stop_source stop;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    EXPECT_FALSE(q.Wait(stop.get_token()).has_value());
    woke = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);
  stop.request_stop();
  waiter.join();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace varuzozor::server
