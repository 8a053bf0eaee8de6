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

TEST_F(ServerSetTest, AFailedListenStopsTheServersStartedBefore) {
  AddEntry("sftp", 1);
  AddEntry("sftp", 2);
  fakes_.listen_error[2] = base::Error("address already in use");
  auto set = Start();
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.status().message(), "sftp server on 127.0.0.1:2: address already in use");
  ASSERT_EQ(fakes_.made().size(), 2u);
  EXPECT_TRUE(fakes_.made()[0]->stopped());
  EXPECT_FALSE(fakes_.made()[0]->served());
  EXPECT_TRUE(log_->Events({"listening"}).size() == 1);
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
