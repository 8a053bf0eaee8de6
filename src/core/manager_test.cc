#include "core/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <stdlib.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hooks/test_receiver.h"
#include "logbuf/console.h"
#include "server/fake_listener.h"

namespace varuzozor::core {
namespace {

using ::testing::ElementsAre;

logbuf::Entry Named(std::string event) {
  logbuf::Entry e;
  e.event = std::move(event);
  return e;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/core_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    cfg_.root = dir_ + "/files";
    cfg_.data_dir = dir_ + "/data";
    cfg_.dir = dir_;
    std::filesystem::create_directories(cfg_.root);
    AddEntry("sftp", 1);
    AddEntry("sftp", 2);
  }
  void TearDown() override {
    mgr_.reset();
    std::filesystem::remove_all(dir_);
  }

  void AddEntry(std::string protocol, int64_t port, bool disabled = false) {
    config::ServerConfig s;
    s.protocol = std::move(protocol);
    s.bind = "127.0.0.1";
    s.port = port;
    s.disabled = disabled;
    cfg_.servers.push_back(s);
  }

  Manager& Make() {
    ManagerOptions options;
    options.build = fakes_.Builder();
    mgr_ = Manager::New(dir_ + "/c.json", cfg_, log_, std::move(options));
    return *mgr_;
  }
  // Event names logged so far, oldest first.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& e : logs_->After(0, 1000)) out.push_back(e.event);
    return out;
  }
  void LogTransfer(std::string_view event, logbuf::Value bytes) {
    logbuf::Entry e;
    e.event = std::string(event);
    e.attrs.Set("bytes", bytes);
    logs_->Add(e);
  }

  std::string dir_;
  config::Config cfg_;
  std::shared_ptr<logbuf::Buffer> logs_ = logbuf::New(5000);
  base::Logger log_{logs_->Handler(logbuf::NewJsonHandler(logbuf::DiscardSink()))};
  server::fake::FakeFactory fakes_;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(ManagerTest, RunsWithDefaultGuardSettingsWhenTheFileHasNone) {
  ASSERT_FALSE(cfg_.security.has_value());
  Manager& m = Make();
  auto addr = guard::Address::Parse("192.0.2.7");
  ASSERT_TRUE(addr.has_value());
  std::vector<guard::Ticket> held;
  for (int i = 0; i < 20; ++i) {
    auto t = m.Guard().Admit("sftp", *addr);
    ASSERT_TRUE(t.ok()) << i;
    held.push_back(std::move(t).value());
  }
  auto refused = m.Guard().Admit("sftp", *addr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), guard::kReasonTooManyFromAddress);
  held.clear();
  for (int i = 0; i < 4; ++i) m.Guard().LoginFailed(*addr);
  EXPECT_FALSE(m.Guard().Blocked(*addr));
  m.Guard().LoginFailed(*addr);
  EXPECT_TRUE(m.Guard().Blocked(*addr));
}

TEST_F(ManagerTest, AnEntryThatCannotStartFailsAloneAndNothingStartingFailsTheStart) {
  fakes_.listen_error[2] = base::Error("address already in use");
  Manager& m = Make();
  ASSERT_TRUE(m.Start().ok());  // the other entry serves
  core::Status st = m.Status();
  EXPECT_TRUE(st.Running);
  EXPECT_TRUE(st.Servers[0].Running);
  EXPECT_FALSE(st.Servers[1].Running);
  EXPECT_EQ(st.Servers[1].Error, "sftp server on 127.0.0.1:2: address already in use");
  EXPECT_EQ(st.Servers[1].Address, "127.0.0.1:2");
  EXPECT_EQ(st.Error, st.Servers[1].Error);
  EXPECT_THAT(Events(), ElementsAre("listening", "start_failed"));
  ASSERT_TRUE(m.Stop().ok());

  fakes_.listen_error[1] = base::Error("address already in use");
  base::Status err = m.Start();
  EXPECT_EQ(err.message(),
            "sftp server on 127.0.0.1:1: address already in use\n"
            "sftp server on 127.0.0.1:2: address already in use");
  st = m.Status();
  EXPECT_FALSE(st.Running);
  EXPECT_FALSE(st.Since.has_value());
  EXPECT_EQ(st.Error, err.message());

  fakes_.listen_error.clear();  // the ports became free
  ASSERT_TRUE(m.Start().ok());
  st = m.Status();
  EXPECT_TRUE(st.Running);
  EXPECT_TRUE(st.Since.has_value());
  EXPECT_EQ(st.Error, "");
}

TEST_F(ManagerTest, StartAndStopAreIdempotent) {
  Manager& m = Make();
  EXPECT_TRUE(m.Stop().ok());
  EXPECT_TRUE(Events().empty());
  ASSERT_TRUE(m.Start().ok());
  ASSERT_TRUE(m.Start().ok());
  EXPECT_EQ(fakes_.made().size(), 2u);  // one set of two servers
  ASSERT_TRUE(m.Stop().ok());
  ASSERT_TRUE(m.Stop().ok());
  EXPECT_THAT(Events(), ElementsAre("listening", "listening", "stopped"));
  for (const auto& f : fakes_.made()) EXPECT_TRUE(f->stopped());
  EXPECT_FALSE(m.Status().Running);
}

TEST_F(ManagerTest, StatusListsDisabledServersWithTheirConfiguredAddress) {
  cfg_.servers[0].disabled = true;
  cfg_.servers[1].bind = "0.0.0.0";  // the fake reports its configured address back
  Manager& m = Make();
  ASSERT_TRUE(m.Start().ok());
  fakes_.last()->AddSession("s1", "127.0.0.1:4000", "bob");
  core::Status st = m.Status();
  ASSERT_EQ(st.Servers.size(), 2u);
  EXPECT_EQ(st.Servers[0].Protocol, "sftp");
  EXPECT_FALSE(st.Servers[0].Running);
  EXPECT_TRUE(st.Servers[0].Disabled);
  EXPECT_EQ(st.Servers[0].Address, "127.0.0.1:1");
  EXPECT_TRUE(st.Servers[1].Running);
  EXPECT_EQ(st.Servers[1].Sessions, 1);
  EXPECT_EQ(boost::json::serialize(ToJson(st.Servers[1])),
            R"({"protocol":"sftp","address":"0.0.0.0:2","running":true,"disabled":false,)"
            R"("sessions":1})");

  auto sessions = m.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Server, 1);
  EXPECT_FALSE(m.Disconnect("other"));
  EXPECT_TRUE(m.Disconnect("s1"));
  ASSERT_TRUE(m.Stop().ok());
  EXPECT_TRUE(m.Sessions().empty());
  EXPECT_FALSE(m.Disconnect("s1"));
}

TEST_F(ManagerTest, ServerFailuresLeaveOneNotice) {
  Manager& m = Make();
  ASSERT_TRUE(m.Start().ok());
  auto wait_for = [&](std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Events().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  fakes_.made()[0]->Fail(base::Error("accept: broken"));
  wait_for(3);
  fakes_.made()[1]->Fail(base::Error("accept: also broken"));
  wait_for(4);
  EXPECT_THAT(Events(), ElementsAre("listening", "listening", "server_failed", "server_failed"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (m.Status().Error != "sftp server: accept: also broken" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  core::Status st = m.Status();
  EXPECT_TRUE(st.Running);  // the Manager leaves the decision to its owner
  EXPECT_EQ(st.Error, "sftp server: accept: also broken");

  ASSERT_TRUE(m.Stop().ok());  // also waits for the watcher
  EXPECT_EQ(m.Status().Error, "");
  auto notice = m.Failed().TryTake();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->message(), "sftp server: accept: broken");
  EXPECT_FALSE(m.Failed().TryTake().has_value());
}

TEST_F(ManagerTest, CountersFollowTheBufferAndEachRunOfTheServers) {
  const auto made = std::chrono::system_clock::now();
  Manager& m = Make();
  m.KeepLogs(logs_);
  ASSERT_TRUE(m.Start().ok());
  LogTransfer("upload", logbuf::Value::Int(1024));
  LogTransfer("upload_failed", logbuf::Value::Int(99));
  LogTransfer("download", logbuf::Value::Uint(10));
  core::Stats s = m.Stats();
  EXPECT_EQ(s.Since, m.Status().Since);
  EXPECT_TRUE(ToJson(s).contains("since"));
  core::Stats no_since = s;
  no_since.Since.reset();
  EXPECT_EQ(boost::json::serialize(ToJson(no_since)),
            R"({"uploads":1,"downloads":1,"bytes_up":1024,"bytes_down":10,"failures":1,"rejected":0})");

  ASSERT_TRUE(m.Stop().ok());
  s = m.Stats();
  EXPECT_FALSE(s.Since.has_value());
  EXPECT_EQ(s.Uploads, 1);  // kept while stopped

  ASSERT_TRUE(m.Start().ok());
  s = m.Stats();
  EXPECT_EQ(s.Uploads, 0);
  EXPECT_EQ(s.BytesUp, 0);
  EXPECT_TRUE(s.Since.has_value());

  // The totals go on across the restart, counted from the Manager's making.
  LogTransfer("upload", logbuf::Value::Int(6));
  boost::json::object t = ToJson(m.Totals());
  EXPECT_GE(m.Totals().Since, made);
  EXPECT_LE(m.Totals().Since, *m.Status().Since);
  t.erase("since");
  EXPECT_EQ(boost::json::value(t),
            boost::json::parse(
                R"({"uploads":2,"downloads":1,"bytes_up":1030,"bytes_down":10,"failures":1,)"
                R"("connections":0,"logins":0,"login_failures":0,"bans":0})"));
}

TEST_F(ManagerTest, RecentFilesAreTheNewestFileEvents) {
  Manager& m = Make();
  EXPECT_TRUE(m.RecentFiles().empty());  // no buffer yet
  m.KeepLogs(logs_);
  for (int i = 0; i < 40; ++i) {
    logbuf::Entry e;
    e.event = "upload";
    e.attrs.Set("path", logbuf::Value::String("/f" + std::to_string(i)));
    e.attrs.Set("bytes", logbuf::Value::Int(i));
    logs_->Add(e);
    for (int k = 0; k < 3; ++k) logs_->Add(Named("login"));
  }
  auto files = m.RecentFiles();
  ASSERT_EQ(files.size(), 30u);
  EXPECT_EQ(files.front().Path, "/f39");
  EXPECT_EQ(files.back().Path, "/f10");
  EXPECT_EQ(files.front().Bytes, 39);
}

TEST_F(ManagerTest, EventFilesFollowTheLogSection) {
  cfg_.log = config::LogConfig{};
  cfg_.log->save = false;
  Manager& m = Make();
  m.KeepLogs(logs_);
  logs_->Add(Named("login"));
  EXPECT_FALSE(std::filesystem::exists(cfg_.data_dir + "/logs"));
  mgr_.reset();

  cfg_.log.reset();  // defaults: kept on disk
  Make().KeepLogs(logs_);
  logs_->Add(Named("login"));
  EXPECT_TRUE(std::filesystem::exists(cfg_.data_dir + "/logs/events-00000001.jsonl"));
  EXPECT_TRUE(logs_->Close().ok());
}

TEST_F(ManagerTest, UnknownDataFolderIsReported) {
  cfg_.data_dir.clear();
  cfg_.dir.clear();
  const char* old = getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", "relative", 1);
  Make().KeepLogs(logs_);
  if (old) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  auto entries = logs_->After(0, 10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].event, "log_not_saved");
  EXPECT_EQ(entries[0].level, "ERROR");
  EXPECT_EQ(entries[0].attrs.Find("error")->text(), "path in $XDG_CONFIG_HOME is relative");
}

TEST_F(ManagerTest, TheBufferOutlivesAClosedManager) {
  Manager& m = Make();
  m.KeepLogs(logs_);
  ASSERT_TRUE(m.Start().ok());
  m.Close();
  EXPECT_THAT(Events(), ElementsAre("listening", "listening", "stopped"));
  EXPECT_FALSE(m.Start().ok());
  mgr_.reset();
  LogTransfer("upload", logbuf::Value::Int(1));  // must not reach the gone counters
  EXPECT_TRUE(logs_->Close().ok());
}

TEST_F(ManagerTest, EventsReachWebhooksAndCommandsAndCloseDrainsWithinItsLimit) {
  // Requests after the first hang, so Close meets a queue that cannot drain.
  hooks::testing::Receiver rx([](int n, const hooks::testing::Request&) {
    return n == 0 ? hooks::testing::Answer{}
                  : hooks::testing::Answer::Of(hooks::testing::Answer::kHang);
  });
  config::HookConfig hook;
  hook.url = rx.url();
  hook.events = {"upload"};
  cfg_.hooks = {hook};
  std::string script = dir_ + "/on-upload.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"$1 $QUELLANE_SIZE\" > " << dir_ << "/ran\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  config::CommandConfig cmd;
  cmd.name = "note";
  cmd.path = script;
  cmd.events = {"upload"};
  cmd.args = {"{event}"};
  cfg_.commands = {cmd};
  Manager& m = Make();
  m.KeepLogs(logs_);
  LogTransfer("upload", logbuf::Value::Int(1024));
  ASSERT_TRUE(rx.WaitFor(1));
  for (int i = 0; i < 200 && m.HookResults().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(m.HookResults().size(), 1u);
  EXPECT_TRUE(m.HookResults()[0].OK);
  EXPECT_EQ(m.Stats().Uploads, 1);
  for (int i = 0; i < 300 && !std::filesystem::exists(dir_ + "/ran"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream ran(dir_ + "/ran");
  std::string line;
  std::getline(ran, line);
  EXPECT_EQ(line, "upload 1024");

  LogTransfer("upload", logbuf::Value::Int(1));
  LogTransfer("upload", logbuf::Value::Int(2));
  ASSERT_TRUE(rx.WaitFor(2));
  auto start = std::chrono::steady_clock::now();
  m.Close();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
}

}  // namespace
}  // namespace varuzozor::core
