// A fixture for the administration model's tests: a real temporary folder
// with a configuration file, and a Manager made from it as the program makes
// it, with fake file servers and a clock the test moves.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/password.h"
#include "core/manager.h"
#include "logbuf/console.h"
#include "server/fake_listener.h"

namespace varuzozor::core {

inline constexpr char kTestKey[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDi0sfJCvb2Y7V+EHFAtOz0096e80Cv07aG4UDSTG+9L ann@laptop";

// bcrypt at the lowest cost, once per password: the tests check where hashes
// go, not how strong they are.
inline const std::string& TestHash(const std::string& password) {
  static std::map<std::string, std::string> cache;
  auto it = cache.find(password);
  if (it == cache.end()) it = cache.emplace(password, *base::BcryptHash(password, 4)).first;
  return it->second;
}

// ApplyIf's options with the tag check of the administration API.
inline ApplyOptions Checked(std::string tag) {
  ApplyOptions o;
  o.check = TagCheck(std::move(tag));
  return o;
}

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/core_model_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/tarnwick.json";
    cfg_.root = dir_ + "/files";
    cfg_.data_dir = dir_ + "/data";
    std::filesystem::create_directories(cfg_.root);
    config::ServerConfig s;
    s.protocol = "sftp";
    s.bind = "127.0.0.1";
    s.port = 2222;
    cfg_.servers = {s};
    config::UserConfig alice;
    alice.username = "alice";
    alice.password_hash = TestHash("alice-pw");
    alice.permissions = {"read", "list"};
    config::UserConfig carol;
    carol.username = "carol";
    carol.public_keys = {kTestKey};
    carol.permissions = {"read"};
    cfg_.users = {alice, carol};
    config::AdminConfig admin;
    admin.bind = "127.0.0.1";
    admin.port = 8080;
    admin.password_hash = TestHash("main-pw");
    admin.users = {{"Alice", TestHash("admin-alice"), "operator", "", {}}};
    cfg_.admin = admin;
  }
  void TearDown() override {
    mgr_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Writes cfg_ and makes the Manager from the file, as the run command does.
  Manager& Make() {
    config::Config c = cfg_;
    EXPECT_TRUE(c.Save(path_).ok());
    auto loaded = config::Load(path_);
    EXPECT_TRUE(loaded.ok()) << loaded.status().message();
    ManagerOptions opts;
    opts.build = fakes_.Builder();
    opts.now = [this] { return now_; };
    mgr_ = Manager::New(path_, std::move(loaded).value(), log_, std::move(opts));
    return *mgr_;
  }
  std::string FileText() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  config::Config FileConfig() const {
    auto c = config::Load(path_);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? std::move(c).value() : config::Config{};
  }
  // Rewrites the file as another program would, with a visibly new time.
  void EditFile(const std::function<void(config::Config&)>& edit) {
    config::Config c = FileConfig();
    edit(c);
    ASSERT_TRUE(c.Save(path_).ok());
  }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& e : logs_->After(0, 1000)) out.push_back(e.event);
    return out;
  }
  // The file check reads the file at most every half second.
  static void WaitForFileCheck() { std::this_thread::sleep_for(std::chrono::milliseconds(550)); }

  std::string dir_, path_;
  config::Config cfg_;
  base::SysTime now_ = base::SysTime(std::chrono::seconds(1800000000));
  std::shared_ptr<logbuf::Buffer> logs_ = logbuf::New(5000);
  base::Logger log_{logs_->Handler(logbuf::NewJsonHandler(logbuf::DiscardSink()))};
  server::fake::FakeFactory fakes_;
  std::unique_ptr<Manager> mgr_;
};

}  // namespace varuzozor::core
