#include "cluster/mirror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "base/mutex.h"
#include "cluster/etcd_test_server.h"

namespace varuzozor::cluster {
namespace {

using namespace std::chrono_literals;

// What a mirror told its owner.
struct Heard {
  base::Mutex mu;
  std::vector<std::string> changes VZ_GUARDED_BY(mu);
  std::vector<bool> states VZ_GUARDED_BY(mu);

  Mirror::Options Options(std::chrono::milliseconds min_backoff) {
    Mirror::Options o;
    o.min_backoff = min_backoff;
    o.max_backoff = min_backoff * 2;
    o.timeout = 500ms;
    o.on_change = [this](const std::vector<WatchEvent>& events) {
      base::MutexLock l(mu);
      for (const WatchEvent& e : events) changes.push_back((e.deleted ? "-" : "+") + e.kv.key);
    };
    o.on_state = [this](bool following, const base::Status&) {
      base::MutexLock l(mu);
      states.push_back(following);
    };
    return o;
  }
  std::vector<std::string> TakeChanges() {
    base::MutexLock l(mu);
    return std::exchange(changes, {});
  }
  std::vector<bool> States() {
    base::MutexLock l(mu);
    return states;
  }
};

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The copy follows puts and deletions, keeps its last state through an
// outage (saying so), and on return catches up with what changed meanwhile,
// deletions too.
TEST(MirrorTest, FollowsKeepsItsCopyThroughAnOutageAndCatchesUp) {
  testing::EtcdServer server;
  ASSERT_TRUE(server.Start()) << "etcd did not start (is etcd-server installed?)";
  auto c = EtcdClient::New(server.ClientConfig());
  ASSERT_TRUE(c->Put("/m/a", "1").ok());
  ASSERT_TRUE(c->Put("/other", "x").ok());

  Heard heard;
  auto m = Mirror::Start(server.ClientConfig(), "/m/", heard.Options(1500ms));
  ASSERT_TRUE(Eventually([&] { return m->Following(); }));
  EXPECT_EQ(m->Get("/m/a")->value, "1");
  EXPECT_FALSE(m->Get("/other").has_value());
  EXPECT_EQ(heard.TakeChanges(), std::vector<std::string>{"+/m/a"});

  auto rev = c->Put("/m/b", "2");
  ASSERT_TRUE(rev.ok());
  ASSERT_TRUE(m->WaitFor(*rev, 1s));
  EXPECT_EQ(m->Get("/m/b")->value, "2");
  ASSERT_TRUE(c->Delete("/m/b").ok());
  ASSERT_TRUE(Eventually([&] { return !m->Get("/m/b").has_value(); }, 1s));
  EXPECT_EQ(heard.TakeChanges(), (std::vector<std::string>{"+/m/b", "-/m/b"}));

  server.Pause();
  ASSERT_TRUE(Eventually([&] { return !m->Following(); }));
  EXPECT_EQ(m->Get("/m/a")->value, "1");  // the last state stays

  // Back, and changed before the mirror's next try (its pause is 1.5 s).
  ASSERT_TRUE(server.Resume());
  ASSERT_TRUE(c->Delete("/m/a").ok());
  auto last = c->Put("/m/c", "3");
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE(Eventually([&] { return m->Following(); }, 10s));
  ASSERT_TRUE(m->WaitFor(*last, 1s));
  EXPECT_FALSE(m->Get("/m/a").has_value());
  EXPECT_EQ(m->Get("/m/c")->value, "3");
  std::vector<std::string> caught = heard.TakeChanges();
  EXPECT_EQ(std::set<std::string>(caught.begin(), caught.end()),
            (std::set<std::string>{"-/m/a", "+/m/c"}));
  EXPECT_EQ(heard.States(), (std::vector<bool>{true, false, true}));
}

// A mirror that never reached etcd says so once and serves an empty copy;
// its destruction does not wait for its retries.
TEST(MirrorTest, UnreachableFromTheStartAndStopsPromptly) {
  config::EtcdConfig cfg;
  cfg.endpoints = {"http://127.0.0.1:" + std::to_string(testing::FreePort())};
  Heard heard;
  auto m = Mirror::Start(cfg, "/m/", heard.Options(100ms));
  ASSERT_TRUE(Eventually([&] { return !heard.States().empty(); }));
  std::this_thread::sleep_for(400ms);  // a few more tries
  EXPECT_EQ(heard.States(), std::vector<bool>{false});
  EXPECT_FALSE(m->Following());
  EXPECT_TRUE(m->All().empty());
  auto t = std::chrono::steady_clock::now();
  m.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t, 1s);
}

}  // namespace
}  // namespace varuzozor::cluster
