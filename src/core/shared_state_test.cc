#include "core/shared_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "cluster/etcd.h"
#include "cluster/etcd_test_server.h"
#include "logbuf/buffer.h"
#include "logbuf/console.h"

namespace varuzozor::core {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// One active node: its guard, its log and its share of the state.
struct Node {
  std::shared_ptr<logbuf::Buffer> logs = logbuf::New(1000);
  base::Logger log{logs->Handler(logbuf::NewJsonHandler(logbuf::DiscardSink()))};
  std::unique_ptr<guard::Guard> guard;
  std::unique_ptr<SharedState> shared;

  Node(const config::EtcdConfig& cfg) {
    config::SecurityConfig s;
    s.max_login_failures = 3;
    s.ban_minutes = 30;
    guard = guard::New(log, s);
    EtcdSharedOptions o;
    o.timeout = 500ms;
    o.min_backoff = 100ms;
    o.max_backoff = 300ms;
    o.write_retry = 200ms;
    shared = StartEtcdSharedState(cfg, guard.get(), log, o);
  }
  ~Node() { shared.reset(); }
  size_t Logged(std::string_view event) {
    size_t n = 0;
    for (auto& e : logs->After(0, 1000)) n += e.event == event;
    return n;
  }
};

guard::Address A(std::string_view text) { return *guard::Address::Parse(text); }

// Two nodes on one etcd: a block made at one is in force at the other within
// a second, for as long; an unblock at either lifts it at both; without etcd
// each keeps what it knew, says it is degraded, and once etcd is back a
// block made meanwhile reaches the other node.
TEST(EtcdSharedStateTest, BlocksAndUnblocksReachTheOtherNodeAndOutlastAnOutage) {
  cluster::testing::EtcdServer server;
  ASSERT_TRUE(server.Start()) << "etcd did not start (is etcd-server installed?)";
  Node a(server.ClientConfig());
  Node b(server.ClientConfig());
  EXPECT_EQ(a.shared->Kind(), std::string("etcd"));

  const guard::Address x = A("192.0.2.7");
  for (int i = 0; i < 3; ++i) a.guard->LoginFailed(x);
  ASSERT_TRUE(a.guard->Blocked(x));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return b.guard->Blocked(x); }, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(b.guard->Admit("sftp", x).ok());
  ASSERT_EQ(b.guard->Blocks().size(), 1u);
  auto gap = a.guard->Blocks()[0].Until - b.guard->Blocks()[0].Until;
  EXPECT_LT(std::chrono::abs(gap), 2s);
  // Failures stay each node's own: two at B do not block another address.
  const guard::Address y = A("2001:db8::9");
  b.guard->LoginFailed(y);
  b.guard->LoginFailed(y);
  EXPECT_FALSE(b.guard->Blocked(y));

  EXPECT_TRUE(b.guard->Unblock("192.0.2.7"));
  ASSERT_TRUE(Eventually([&] { return !a.guard->Blocked(x); }, 1s));
  // Gone from etcd too, so a node that starts later does not take it up.
  auto c = cluster::EtcdClient::New(server.ClientConfig());
  ASSERT_TRUE(Eventually([&] { return c->List("/tarnwick/guard/")->empty(); }, 1s));

  // etcd away: both serve with what they knew and say so.
  const guard::Address z = A("198.51.100.4");
  for (int i = 0; i < 3; ++i) b.guard->LoginFailed(z);
  ASSERT_TRUE(Eventually([&] { return a.guard->Blocked(z); }, 1s));
  server.Pause();
  ASSERT_TRUE(Eventually([&] { return a.shared->Degraded() && b.shared->Degraded(); }, 5s));
  EXPECT_EQ(a.Logged("cluster_degraded"), 1u);
  EXPECT_EQ(b.Logged("cluster_degraded"), 1u);
  EXPECT_TRUE(a.guard->Blocked(z));
  EXPECT_TRUE(b.guard->Blocked(z));
  // A block made meanwhile, and an unblock, wait for etcd.
  for (int i = 0; i < 3; ++i) a.guard->LoginFailed(x);
  ASSERT_TRUE(a.guard->Blocked(x));
  EXPECT_TRUE(a.guard->Unblock("198.51.100.4"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(b.guard->Blocked(x));
  EXPECT_TRUE(b.guard->Blocked(z));

  ASSERT_TRUE(server.Resume());
  ASSERT_TRUE(Eventually([&] { return b.guard->Blocked(x) && !b.guard->Blocked(z); }, 5s));
  EXPECT_TRUE(Eventually([&] { return !a.shared->Degraded() && !b.shared->Degraded(); }, 1s));
  EXPECT_EQ(a.Logged("cluster_recovered"), 1u);
  EXPECT_EQ(b.Logged("cluster_recovered"), 1u);
  EXPECT_TRUE(a.guard->Blocked(x));

  // A node that starts now takes up the blocks in force, and only those.
  Node late(server.ClientConfig());
  ASSERT_TRUE(Eventually([&] { return late.guard->Blocked(x); }, 1s));
  EXPECT_EQ(late.guard->Blocks().size(), 1u);
}

}  // namespace
}  // namespace varuzozor::core
