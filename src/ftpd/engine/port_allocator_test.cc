#include "ftpd/engine/port_allocator.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <thread>

namespace varuzozor::ftpd::engine {
namespace {

base::Status BindOk(uint16_t) { return base::OkStatus(); }

TEST(PortAllocatorTest, NeverHandsOutAPortTwiceAtOnce) {
  auto alloc = PortAllocator::New(40000, 40063);
  base::Mutex mu;
  std::multiset<uint16_t> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        std::vector<PortLease> held;
        for (int i = 0; i < 8; ++i) {
          auto lease = alloc->Acquire(BindOk);
          ASSERT_TRUE(lease.ok()) << lease.status().message();
          held.push_back(std::move(*lease));
        }
        {
          base::MutexLock lock(mu);
          for (auto& l : held) seen.insert(l.port());
          for (auto& l : held) ASSERT_EQ(seen.count(l.port()), 1u) << l.port();
        }
        base::MutexLock lock(mu);
        for (auto& l : held) seen.erase(seen.find(l.port()));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(alloc->InUse(), 0);
}

TEST(PortAllocatorTest, ExhaustionSkippingAndRelease) {
  auto alloc = PortAllocator::New(50000, 50002);
  // A port some other program holds is skipped, not leased.
  auto busy = [](uint16_t p) {
    return p == 50001 ? base::Error("bind: address in use") : base::OkStatus();
  };
  auto a = alloc->Acquire(busy);
  auto b = alloc->Acquire(busy);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->port(), 50001);
  EXPECT_NE(b->port(), 50001);
  EXPECT_NE(a->port(), b->port());
  auto c = alloc->Acquire(busy);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.status().message().find("no free passive port in 50000-50002"), std::string::npos);
  uint16_t freed = a->port();
  a->Release();
  EXPECT_EQ(alloc->InUse(), 1);
  auto d = alloc->Acquire(busy);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->port(), freed);
  PortLease moved = std::move(*d);
  EXPECT_EQ(alloc->InUse(), 2);
  moved = PortLease();
  EXPECT_EQ(alloc->InUse(), 1);
}

// The next port can't be guessed from the last: ports are drawn at random,
// not handed out in turn.
TEST(PortAllocatorTest, PortsAreDrawnAtRandom) {
  auto alloc = PortAllocator::New(40000, 40999);
  int in_turn = 0;
  int last = -1;
  std::set<uint16_t> seen;
  for (int i = 0; i < 200; ++i) {
    auto lease = alloc->Acquire(BindOk);
    ASSERT_TRUE(lease.ok());
    if (lease->port() == last + 1) ++in_turn;
    last = lease->port();
    seen.insert(lease->port());
  }
  EXPECT_LT(in_turn, 10);
  EXPECT_GT(seen.size(), 150u);
}

TEST(PassiveQuotaTest, LimitPerKeyAndRelease) {
  auto q = PassiveQuota::New(2);
  auto a1 = q->Take("ANN");
  auto a2 = q->Take("ANN");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(q->Take("ANN"));
  auto b = q->Take("BOB");  // others are not affected
  EXPECT_TRUE(b);
  a1->Release();
  EXPECT_EQ(q->Held("ANN"), 1);
  QuotaHold moved = std::move(*a2);
  EXPECT_TRUE(q->Take("ANN"));  // taken and given back at once
  moved = QuotaHold();
  EXPECT_EQ(q->Held("ANN"), 0);
}

TEST(PassiveQuotaTest, ShareLeavesAReserveForOtherAccounts) {
  // {ports in the range, listeners one account may hold}
  const std::pair<int, int> cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2},
                                       {20, 18}, {100, 88}, {1000, 875}};
  for (auto [ports, share] : cases) EXPECT_EQ(PassiveShare(ports), share) << ports;
}

}  // namespace
}  // namespace varuzozor::ftpd::engine
