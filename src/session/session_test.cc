#include "session/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/json.h"
#include "vfs/test_util.h"
#include "vfs/vfs.h"

namespace varuzozor::session {
namespace {

base::SysTime At(int seconds) { return base::SysTime(std::chrono::seconds(seconds)); }

TEST(RegistryTest, NewSessionsAreListedBeforeSignIn) {
  Registry reg("ftps");
  auto a = reg.Add("192.0.2.1:4000", nullptr);
  auto b = reg.Add("[2001:db8::1]:4001", nullptr);
  EXPECT_EQ(reg.Len(), 2u);
  for (const auto& s : {a, b}) {
    EXPECT_EQ(s->ID().size(), 12u);
    EXPECT_EQ(s->ID().find_first_not_of("0123456789abcdef"), std::string::npos) << s->ID();
  }
  EXPECT_NE(a->ID(), b->ID());
  Info info = a->Info();
  EXPECT_EQ(info.Protocol, "ftps");
  EXPECT_EQ(info.Remote, "192.0.2.1:4000");
  EXPECT_EQ(info.User, "");
  EXPECT_EQ(info.Server, 0);
  EXPECT_EQ(info.BytesUp + info.BytesDown + info.Files, 0);

  reg.Remove(*a);
  reg.Remove(*a);  // twice is harmless
  EXPECT_EQ(reg.Len(), 1u);
  Registry other("ftp");
  reg.Remove(*other.Add("x:1", nullptr));  // not ours: nothing happens
  EXPECT_EQ(reg.Len(), 1u);
}

TEST(RegistryTest, ListIsOldestFirstThenById) {
  int now = 100;
  Registry reg("sftp", [&] { return At(now); });
  auto late = (now = 200, reg.Add("a:1", nullptr));
  auto early1 = (now = 100, reg.Add("b:1", nullptr));
  auto early2 = reg.Add("c:1", nullptr);  // the same instant as early1
  std::vector<Info> list = reg.List();
  ASSERT_EQ(list.size(), 3u);
  std::string first = std::min(early1->ID(), early2->ID());
  std::string second = std::max(early1->ID(), early2->ID());
  EXPECT_EQ(list[0].ID, first);
  EXPECT_EQ(list[1].ID, second);
  EXPECT_EQ(list[2].ID, late->ID());
}

TEST(RegistryTest, DisconnectCallsTheCloseActionOutsideTheLock) {
  Registry reg("sftp");
  int closes = 0;
  std::shared_ptr<Session> s;
  // The close action removes the session, as a server's handler does when
  // its connection ends: a lock held around the call would deadlock here.
  s = reg.Add("a:1", [&] {
    ++closes;
    reg.Remove(*s);
    (void)reg.List();
  });
  EXPECT_FALSE(reg.Disconnect(""));
  EXPECT_FALSE(reg.Disconnect("000000000000"));
  EXPECT_EQ(closes, 0);
  EXPECT_TRUE(reg.Disconnect(s->ID()));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(reg.Len(), 0u);
  EXPECT_FALSE(reg.Disconnect(s->ID()));

  // Without a Remove in the action the session stays until its server ends it.
  auto kept = reg.Add("b:1", [] {});
  EXPECT_TRUE(reg.Disconnect(kept->ID()));
  EXPECT_EQ(reg.Len(), 1u);
}

TEST(RegistryTest, CloseAllClosesEverySession) {
  Registry reg("ftp");
  std::vector<std::shared_ptr<Session>> sessions;
  std::set<std::string> closed;
  for (int i = 0; i < 5; ++i) {
    auto idx = sessions.size();
    sessions.push_back(reg.Add("h:" + std::to_string(i), [&, idx] {
      closed.insert(sessions[idx]->ID());
      reg.Remove(*sessions[idx]);
    }));
  }
  reg.CloseAll();
  EXPECT_EQ(closed.size(), 5u);
  EXPECT_EQ(reg.Len(), 0u);
}

TEST(RegistryTest, CountersAndUserChangeWhileListed) {
  Registry reg("sftp");
  auto s = reg.Add("a:1", nullptr);
  vfs::Meter& meter = *s;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      for (const Info& i : reg.List()) {
        ASSERT_TRUE(i.User.empty() || i.User == "ann" || i.User == "bob");
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        meter.Uploaded(3);
        meter.Downloaded(5);
        meter.FileDone();
        s->SetUser(t % 2 ? "ann" : "bob");
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  Info info = reg.List().at(0);
  EXPECT_EQ(info.BytesUp, 12000);
  EXPECT_EQ(info.BytesDown, 20000);
  EXPECT_EQ(info.Files, 4000);
  s->SetUser("carol");
  EXPECT_EQ(s->User(), "carol");
}

TEST(RegistryTest, InfoAsJson) {
  Registry reg("ftps", [] { return At(1700000000) + std::chrono::nanoseconds(250000000); });
  auto s = reg.Add("198.51.100.7:2121", nullptr);
  s->SetUser("ann");
  s->Uploaded(1024);
  Info info = s->Info();
  info.Server = 2;
  boost::json::object o = ToJson(info);
  std::string since = std::string(o["since"].as_string());
  auto parsed = base::ParseRFC3339(since);
  ASSERT_TRUE(parsed.ok()) << since;
  EXPECT_EQ(parsed->time, info.Since);
  EXPECT_NE(since.find(".25"), std::string::npos) << since;
  EXPECT_EQ(base::ToJson(o), "{\"id\":\"" + s->ID() +
                                 "\",\"server\":2,\"protocol\":\"ftps\",\"remote\":"
                                 "\"198.51.100.7:2121\",\"user\":\"ann\",\"since\":\"" +
                                 since + "\",\"bytes_up\":1024,\"bytes_down\":0,\"files\":0}");
}

// The session is the meter of a real confined file system.
TEST(RegistryTest, SessionMetersItsFileSystem) {
  VZ_SKIP_WITHOUT_CONFINEMENT();
  char tmpl[] = "/tmp/vz-session-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  Registry reg("sftp");
  auto s = reg.Add("a:1", nullptr);
  {
    auto home = vfs::OpenHome(root, "ann");
    ASSERT_TRUE(home.ok()) << home.status().message();
    auto fs = vfs::New(std::move(*home), vfs::Perms{true, true, true, true}, base::Logger());
    fs->SetMeter(s);
    auto up = fs->OpenFile("f.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(up.ok());
    ASSERT_TRUE((*up)->Write("hello").ok());
    ASSERT_TRUE((*up)->Close().ok());
    auto down = fs->OpenFile("f.txt", O_RDONLY, 0);
    ASSERT_TRUE(down.ok());
    char buf[8];
    ASSERT_EQ(*(*down)->ReadAt(buf, 1), 4u);
    ASSERT_TRUE((*down)->Close().ok());
  }
  Info info = reg.List().at(0);
  EXPECT_EQ(info.BytesUp, 5);
  EXPECT_EQ(info.BytesDown, 4);
  EXPECT_EQ(info.Files, 2);
  EXPECT_FALSE(info.Transfer.has_value());
  std::filesystem::remove_all(root);
}

// While a file is open the session shows it: path, direction, bytes so far,
// the size of a download, and a speed over the last seconds; a folder, a
// checksum and a closed file show nothing.
TEST(RegistryTest, SessionShowsItsCurrentTransfer) {
  VZ_SKIP_WITHOUT_CONFINEMENT();
  char tmpl[] = "/tmp/vz-session-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  Registry reg("sftp");
  auto s = reg.Add("a:1", nullptr);
  auto home = vfs::OpenHome(root, "ann");
  ASSERT_TRUE(home.ok()) << home.status().message();
  auto fs = vfs::New(std::move(*home), vfs::Perms{true, true, true, true}, base::Logger());
  fs->SetMeter(s);
  vfs::testing::WriteText(root + "/ann/big.bin", std::string(10000, 'x'));

  auto dir = fs->OpenFile("/", O_RDONLY, 0);
  ASSERT_TRUE(dir.ok());
  auto sum = fs->OpenForChecksum("big.bin");
  ASSERT_TRUE(sum.ok());
  EXPECT_FALSE(s->Info().Transfer.has_value());

  auto up = fs->OpenFile("new.bin", O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(up.ok());
  ASSERT_TRUE((*up)->Write(std::string(3000, 'y')).ok());
  std::optional<TransferInfo> t = s->Info().Transfer;
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Path, "new.bin");
  EXPECT_TRUE(t->Upload);
  EXPECT_EQ(t->Bytes, 3000);
  EXPECT_EQ(t->Size, -1);

  // The newest open file is the one shown; the earlier shows again once
  // the newer one closes.
  auto down = fs->OpenFile("/big.bin", O_RDONLY, 0);
  ASSERT_TRUE(down.ok());
  char buf[4000];
  ASSERT_EQ(*(*down)->ReadAt(buf, 0), sizeof buf);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_EQ(*(*down)->ReadAt(buf, 4000), sizeof buf);
  t = s->Info().Transfer;
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Path, "/big.bin");
  EXPECT_FALSE(t->Upload);
  EXPECT_EQ(t->Bytes, 8000);
  EXPECT_EQ(t->Size, 10000);
  // 8000 bytes in a little over 250 ms since the open.
  EXPECT_GT(t->BytesPerSecond, 8000);
  EXPECT_LT(t->BytesPerSecond, 33000);
  boost::json::object o = ToJson(s->Info());
  EXPECT_EQ(o.at("transfer").at("direction"), "download");
  EXPECT_EQ(o.at("transfer").at("size"), 10000);
  ASSERT_TRUE((*down)->Close().ok());
  t = s->Info().Transfer;
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Path, "new.bin");
  EXPECT_FALSE(ToJson(s->Info()).at("transfer").as_object().contains("size"));

  ASSERT_TRUE((*up)->Close().ok());
  ASSERT_TRUE((*sum)->Close().ok());
  ASSERT_TRUE((*dir)->Close().ok());
  EXPECT_FALSE(s->Info().Transfer.has_value());
  EXPECT_FALSE(ToJson(s->Info()).contains("transfer"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace varuzozor::session
