// The Manager inside a failover cluster: several Managers on one shared data
// folder, each with its own logger, on a TTL of one second.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <thread>

#include "cluster/etcd_test_server.h"
#include "core/manager.h"
#include "logbuf/console.h"
#include "server/fake_listener.h"

namespace varuzozor::core {
namespace {

using namespace std::chrono_literals;

// Passes every record on after `hold` has seen its event, on the thread
// that logs it and under whatever lock that thread holds.
class HoldingHandler final : public base::Handler {
 public:
  using Hold = std::function<void(std::string_view event)>;
  HoldingHandler(std::shared_ptr<base::Handler> next, std::shared_ptr<const Hold> hold)
      : next_(std::move(next)), hold_(std::move(hold)) {}
  bool Enabled(base::Level level) const override { return next_->Enabled(level); }
  void Handle(const base::Record& r) override {
    (*hold_)(r.event);
    next_->Handle(r);
  }
  std::shared_ptr<base::Handler> WithAttrs(std::span<const base::Attr> attrs) const override {
    return std::make_shared<HoldingHandler>(next_->WithAttrs(attrs), hold_);
  }

 private:
  std::shared_ptr<base::Handler> next_;
  std::shared_ptr<const Hold> hold_;
};

struct Node {
  std::shared_ptr<logbuf::Buffer> logs = logbuf::New(5000);
  // Runs `on_saved` once, where the next "config_saved" is logged.
  std::atomic<bool> armed{false};
  std::function<void()> on_saved;  // set before `armed`
  base::Logger log{std::make_shared<HoldingHandler>(
      logs->Handler(logbuf::NewJsonHandler(logbuf::DiscardSink())),
      std::make_shared<const HoldingHandler::Hold>([this](std::string_view event) {
        if (event == "config_saved" && armed.exchange(false)) on_saved();
      }))};
  server::fake::FakeFactory fakes;
  std::unique_ptr<Manager> mgr;

  // The entries named `event`, oldest first.
  std::vector<logbuf::Entry> Logged(std::string_view event) {
    std::vector<logbuf::Entry> out;
    for (auto& e : logs->After(0, 5000)) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }
  bool Serving() {
    auto s = mgr->Status();
    return s.Running;
  }
  // An attribute as its JSON text without quotes; "<absent>" when missing.
  std::string Attr(const logbuf::Entry& e, const std::string& key) {
    const logbuf::Value* v = e.attrs.Find(key);
    if (v == nullptr) return "<absent>";
    std::string out;
    v->AppendJson(out);
    if (out.size() >= 2 && out.front() == '"') out = out.substr(1, out.size() - 2);
    return out;
  }
};

class ClusterRoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cluster_role_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    cfg_.root = dir_ + "/files";
    cfg_.data_dir = dir_ + "/data";
    std::filesystem::create_directories(cfg_.root);
    config::ServerConfig s;
    s.protocol = "sftp";
    s.bind = "127.0.0.1";
    s.port = 2222;
    cfg_.servers.push_back(s);
    cfg_.cluster = config::ClusterConfig{3, false};
    // Each node's events in its own buffer only (the event files would be shared).
    cfg_.log = config::LogConfig{false, 30, 200};
    ASSERT_TRUE(cfg_.Save(path()).ok());
  }
  void TearDown() override {
    for (auto& n : nodes_) n->mgr.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string path() const { return dir_ + "/c.json"; }

  // `given`: this configuration as it stands, without reading the file.
  Node& Make(const std::string& name, const config::Config* given = nullptr) {
    auto n = std::make_unique<Node>();
    ManagerOptions options;
    options.build = n->fakes.Builder();
    options.cluster_second = std::chrono::milliseconds(1000) / 3;  // a TTL of 3 lasts 1 s
    base::Result<config::Config> loaded = given ? base::Result<config::Config>(*given)
                                                : config::Load(path());
    EXPECT_TRUE(loaded.ok()) << loaded.status().message();
    n->mgr = Manager::New(path(), *loaded, n->log, std::move(options));
    n->mgr->KeepLogs(n->logs);
    n->mgr->SetNode(name);
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }
  // Waits up to `limit` for `cond`; returns how long it took, or limit + 1 s.
  template <typename F>
  static std::chrono::milliseconds Within(std::chrono::milliseconds limit, F cond) {
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
      if (cond()) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
      }
      std::this_thread::sleep_for(10ms);
    }
    return limit + 1s;
  }

  std::string dir_;
  config::Config cfg_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(ClusterRoleTest, StatusBeforeJoiningShowsTheDefaultTTL) {
  cfg_.cluster = config::ClusterConfig{};
  ASSERT_TRUE(cfg_.Save(path()).ok());
  Node& a = Make("a");
  auto st = a.mgr->Status();
  ASSERT_TRUE(st.Cluster);
  EXPECT_EQ(st.Cluster->TTLSeconds, 15);
  EXPECT_EQ(st.Cluster->Role, "paused");
  auto json = boost::json::serialize(ToJson(st));
  EXPECT_NE(json.find("\"nodes\":[]"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"holder\""), std::string::npos) << json;
}

TEST_F(ClusterRoleTest, OneNodeServesAnotherStandsByAndTakesOverOnStop) {
  Node& a = Make("a");
  ASSERT_TRUE(a.mgr->Start().ok());
  // The first step runs inside Start.
  auto st = a.mgr->Status();
  ASSERT_TRUE(st.Running);
  ASSERT_TRUE(st.Cluster);
  EXPECT_EQ(st.Cluster->Role, "active");
  EXPECT_EQ(st.Cluster->Holder, "a");
  EXPECT_EQ(st.Cluster->Epoch, 1u);
  EXPECT_EQ(st.Cluster->TTLSeconds, 3);
  ASSERT_EQ(a.Logged("cluster_promoted").size(), 1u);
  EXPECT_EQ(a.Attr(a.Logged("cluster_promoted")[0], "previous"), "");

  Node& b = Make("b");
  ASSERT_TRUE(b.mgr->Start().ok());  // standby is success
  st = b.mgr->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Cluster->Role, "standby");
  EXPECT_EQ(st.Cluster->Holder, "a");
  // Both appear among the nodes once each has announced itself.
  EXPECT_LT(Within(2s, [&] { return b.mgr->Status().Cluster->Nodes.size() == 2; }), 2s);
  // A few renewals later nothing has changed hands.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(a.Serving());
  EXPECT_FALSE(b.Serving());
  EXPECT_EQ(b.mgr->Status().Cluster->Epoch, 1u);

  // Stop releases the lease: the standby serves at its next renewal.
  ASSERT_TRUE(a.mgr->Stop().ok());
  EXPECT_EQ(a.mgr->Status().Cluster->Role, "paused");
  EXPECT_LT(Within(1s, [&] { return b.Serving(); }), 1s);
  auto promoted = b.Logged("cluster_promoted");
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(b.Attr(promoted[0], "previous"), "");
  EXPECT_EQ(b.Attr(promoted[0], "epoch"), "2");
  EXPECT_EQ(b.Attr(promoted[0], "node"), "b");
  // The paused node does not compete until it is started again.
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(a.Serving());

  // Close leaves the cluster: the other takes over within TTL + TTL/3.
  ASSERT_TRUE(a.mgr->Start().ok());
  b.mgr->Close();
  EXPECT_LT(Within(2s, [&] { return a.Serving(); }), 2s);
  EXPECT_EQ(a.mgr->Status().Cluster->Epoch, 3u);
}

TEST_F(ClusterRoleTest, AFolderThatStopsAnsweringFencesTheServers) {
  Node& a = Make("a");
  ASSERT_TRUE(a.mgr->Start().ok());
  ASSERT_TRUE(a.Serving());
  // The shared folder goes away: every read and write of the lease fails.
  const std::string cluster = cfg_.data_dir + "/cluster";
  std::filesystem::rename(cluster, cluster + ".gone");
  {
    std::ofstream(cluster) << "not a folder";
  }
  auto start = std::chrono::steady_clock::now();
  auto took = Within(2s, [&] { return !a.Serving(); });
  ASSERT_LT(took, 2s);
  // Well before another node could claim (one TTL after the last renewal).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto errors = a.Logged("cluster_error");
  ASSERT_FALSE(errors.empty());
  bool fenced = false;
  for (auto& e : errors) {
    fenced |= a.Attr(e, "error").rfind(
                  "the shared folder does not answer; the servers stop until it does", 0) == 0;
  }
  EXPECT_TRUE(fenced);
  // The step's error is reported, once per distinct text.
  EXPECT_LT(Within(1s, [&] { return !a.mgr->Status().Cluster->Error.empty(); }), 1s);
  EXPECT_EQ(a.mgr->Status().Cluster->Role, "standby");

  // The folder comes back: the node claims the next epoch and serves again.
  std::filesystem::remove(cluster);
  std::filesystem::rename(cluster + ".gone", cluster);
  EXPECT_LT(Within(3s, [&] { return a.Serving(); }), 3s);
  EXPECT_EQ(a.mgr->Status().Cluster->Error, "");
}

TEST_F(ClusterRoleTest, TheFenceDoesNotWaitForABusyManager) {
  Node& a = Make("a");
  ASSERT_TRUE(a.mgr->Start().ok());
  ASSERT_TRUE(a.Serving());
  auto set = a.fakes.last();
  // Putting a change into effect holds the Manager's lock for 1.5 s (its
  // record is logged under it) while the folder goes away.
  a.on_saved = [&] {
    const std::string cluster = cfg_.data_dir + "/cluster";
    std::filesystem::rename(cluster, cluster + ".gone");
    std::ofstream(cluster) << "not a folder";
    std::this_thread::sleep_for(1500ms);
  };
  a.armed = true;
  std::thread busy([&] { EXPECT_TRUE(a.mgr->ApplyIf(a.mgr->View()).ok()); });
  auto start = std::chrono::steady_clock::now();
  while (!set->stopped() && std::chrono::steady_clock::now() - start < 2s) {
    std::this_thread::sleep_for(5ms);
  }
  // Stopped within the TTL (1 s) although the lock was busy all along.
  EXPECT_TRUE(set->stopped());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  busy.join();
  bool busy_logged = false;
  for (auto& e : a.Logged("cluster_error")) {
    busy_logged |= a.Attr(e, "error") ==
                   "the shared folder does not answer; the servers stop until it does (the "
                   "manager is busy)";
  }
  EXPECT_TRUE(busy_logged);
  // The next application puts the Manager's records in line.
  EXPECT_LT(Within(1s, [&] { return !a.Serving(); }), 1s);
}

TEST_F(ClusterRoleTest, AHolderWhoseServersFailToStartStandsAsideForTwoTTLs) {
  Node& a = Make("a");
  a.fakes.listen_error[2222] = base::Error("listen tcp 127.0.0.1:2222: address already in use");
  ASSERT_TRUE(a.mgr->Start().ok());
  EXPECT_FALSE(a.Serving());
  auto demoted = a.Logged("cluster_demoted");
  ASSERT_EQ(demoted.size(), 1u);
  EXPECT_EQ(a.Attr(demoted[0], "reason"),
            "the servers did not start: sftp server on 127.0.0.1:2222: listen tcp "
            "127.0.0.1:2222: address already in use");
  const std::size_t attempts = a.fakes.made().size();
  // Another node takes the released lease at once.
  Node& b = Make("b");
  ASSERT_TRUE(b.mgr->Start().ok());
  EXPECT_TRUE(b.Serving());
  // No new attempt on the first node during its window.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(a.fakes.made().size(), attempts);
  EXPECT_EQ(a.mgr->Status().Cluster->Role, "standby");
}

TEST_F(ClusterRoleTest, AChangeSavedOnOneNodeIsReloadedOnTheOther) {
  Node& a = Make("a");
  Node& b = Make("b");
  ASSERT_TRUE(a.mgr->Start().ok());
  ASSERT_TRUE(b.mgr->Start().ok());
  ASSERT_TRUE(a.Serving());

  // Another node rewrites the file: a new server entry.
  config::Config next = *config::Load(path());
  config::ServerConfig s = next.servers[0];
  s.port = 2223;
  next.servers.push_back(s);
  ASSERT_TRUE(next.Save(path()).ok());
  auto reloaded = [](Node& n) {
    for (auto& e : n.Logged("config_reloaded")) {
      if (n.Attr(e, "reason") == "changed on another node") return true;
    }
    return false;
  };
  EXPECT_LT(Within(2s, [&] { return reloaded(a) && reloaded(b); }), 2s);
  // The holder serves the new entry; the standby still serves nothing.
  EXPECT_LT(Within(1s, [&] { return a.mgr->Status().Servers.size() == 2 &&
                                    a.mgr->Status().Servers[1].Running; }),
            1s);
  EXPECT_FALSE(b.Serving());

  // A broken file keeps the last good configuration, reported once.
  {
    std::ofstream(path(), std::ios::trunc) << "{ broken";
  }
  std::this_thread::sleep_for(1500ms);
  auto errors = a.Logged("cluster_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(a.Attr(errors[0], "error").rfind("the shared configuration is not usable: ", 0), 0u);
  EXPECT_TRUE(a.Serving());
  EXPECT_EQ(a.mgr->Status().Servers.size(), 2u);
}

TEST_F(ClusterRoleTest, SwitchingTheClusterOffServesStandAlone) {
  Node& a = Make("a");
  Node& b = Make("b");
  ASSERT_TRUE(a.mgr->Start().ok());
  ASSERT_TRUE(b.mgr->Start().ok());
  ASSERT_FALSE(b.Serving());
  config::Config next = *config::Load(path());
  next.cluster->disabled = true;
  ASSERT_TRUE(next.Save(path()).ok());
  // The standby leaves the cluster and starts on its own.
  EXPECT_LT(Within(2s, [&] { return b.Serving(); }), 2s);
  EXPECT_FALSE(b.mgr->Status().Cluster);
}

// In mode "active" both nodes serve at once, without a lease; a block made
// at one is in force at the other, and each reports whether it reaches etcd.
TEST_F(ClusterRoleTest, ActiveNodesBothServeAndShareBlocks) {
  cluster::testing::EtcdServer etcd;
  ASSERT_TRUE(etcd.Start()) << "etcd did not start (is etcd-server installed?)";
  cfg_.cluster = config::ClusterConfig{3, false, "active", etcd.ClientConfig()};
  cfg_.security = config::SecurityConfig{};
  cfg_.security->max_login_failures = 2;
  cfg_.security->ban_minutes = 10;
  ASSERT_TRUE(cfg_.Save(path()).ok());
  // Validation still refuses the mode (the other shared concerns are not
  // shared yet), so the nodes are given the settings directly.
  Node& a = Make("a", &cfg_);
  Node& b = Make("b", &cfg_);
  ASSERT_TRUE(a.mgr->Start().ok());
  ASSERT_TRUE(b.mgr->Start().ok());
  EXPECT_TRUE(a.Serving());
  EXPECT_TRUE(b.Serving());
  auto st = b.mgr->Status();
  ASSERT_TRUE(st.Cluster);
  EXPECT_EQ(st.Cluster->Role, "active");
  auto json = boost::json::serialize(ToJson(*st.Cluster));
  EXPECT_NE(json.find("\"degraded\":false"), std::string::npos) << json;

  a.mgr->Guard().LoginFailed("192.0.2.30:4000");
  a.mgr->Guard().LoginFailed("192.0.2.30:4001");
  ASSERT_TRUE(a.mgr->Guard().Blocked("192.0.2.30"));
  EXPECT_LT(Within(1s, [&] { return b.mgr->Guard().Blocked("192.0.2.30"); }), 1s);

  etcd.Pause();
  EXPECT_LT(Within(5s, [&] { return b.mgr->Status().Cluster->Degraded; }), 5s);
  EXPECT_TRUE(b.Serving());
  EXPECT_TRUE(b.mgr->Guard().Blocked("192.0.2.30"));
  EXPECT_EQ(b.Logged("cluster_degraded").size(), 1u);
}

}  // namespace
}  // namespace varuzozor::core
