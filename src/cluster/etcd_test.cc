/*
 * Runs the etcd client against real etcd processes. The EtcdTest cases share one plain-HTTP member
 * whose store keeps what earlier cases wrote, so each case uses key prefixes of its own. Cases
 * that enable authentication, end the server or need TLS start a separate member, since such a
 * change would break the shared one for the others. A watch blocks its caller, so it either runs
 * in a second thread beside the writes or is ended by its own callback.
 */
#include "cluster/etcd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cluster/etcd_test_server.h"

namespace varuzozor::cluster {
namespace {

using testing::EtcdServer;
using testing::FreePort;
using testing::RunTool;

// One member for the whole suite.
class EtcdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new EtcdServer;
    ASSERT_TRUE(server_->Start()) << "etcd did not start (is etcd-server installed?)";
  }
  static void TearDownTestSuite() {
    // Deleting the server runs its destructor, which stops the etcd process and removes its data
    // folder.
    delete server_;
    server_ = nullptr;
  }

  // Each call gives a new client with its own connection. A non-empty `endpoints` replaces the
  // server's address, and the one-second timeout keeps tests with a dead endpoint short.
  std::unique_ptr<EtcdClient> Client(std::vector<std::string> endpoints = {}) {
    config::EtcdConfig cfg = server_->ClientConfig();
    if (!endpoints.empty()) cfg.endpoints = endpoints;
    return EtcdClient::New(cfg, std::chrono::milliseconds(1000));
  }

  // Static because gtest builds a new fixture object for each test, while the server has to
  // outlive them all.
  static inline EtcdServer* server_ = nullptr;
};

TEST_F(EtcdTest, KeysValuesAndRevisions) {
  auto c = Client();
  // Keys and values are bytes: a NUL, a high byte and a slash survive.
  const std::string key = std::string("/kv/a\0b\xff", 8);
  // The explicit lengths (8 for the key, 3 here) matter: built from the bare literals, the strings
  // would end at the NUL, as "/kv/a" and "v".
  auto rev = c->Put(key, std::string("v\0\x80", 3));
  ASSERT_TRUE(rev.ok()) << rev.status().message();
  auto got = c->Get(key);
  ASSERT_TRUE(got.ok() && got->has_value()) << got.status().message();
  EXPECT_EQ((*got)->value, std::string("v\0\x80", 3));
  EXPECT_EQ((*got)->mod_revision, *rev);
  EXPECT_FALSE(c->Get("/kv/absent")->has_value());

  ASSERT_TRUE(c->Put("/kv/b", "2").ok());
  // Shares "/kv" but not the slash after it, so listing "/kv/" has to leave it out and find two
  // keys.
  ASSERT_TRUE(c->Put("/kvx", "outside").ok());
  auto list = c->List("/kv/");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].key, key);
  EXPECT_EQ((*list)[1].key, "/kv/b");
  EXPECT_EQ(c->List("/kv/", 1)->size(), 1u);

  // A write on a revision that moved on is refused and changes nothing.
  auto first = c->PutIf("/kv/cas", 0, "one");
  // The outer check is for the request, the inner one for the comparison: a lost comparison is an
  // OK result holding nothing. Revision 0 wins here because the key is absent, and loses on the
  // next line because it now exists.
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_FALSE(c->PutIf("/kv/cas", 0, "again")->has_value());
  auto second = c->PutIf("/kv/cas", **first, "two");
  ASSERT_TRUE(second.ok() && second->has_value());
  // The second write moved the key past `first`, so the revision that won a moment ago now loses
  // and "two" stays.
  EXPECT_FALSE(c->PutIf("/kv/cas", **first, "stale")->has_value());
  EXPECT_EQ((*c->Get("/kv/cas"))->value, "two");

  EXPECT_EQ(*c->Delete("/kv/b"), 1);
  EXPECT_EQ(*c->Delete("/kv/b"), 0);
}

TEST_F(EtcdTest, LeasesEndTheirKeys) {
  auto c = Client();
  auto lease = c->Grant(30);
  ASSERT_TRUE(lease.ok()) << lease.status().message();
  ASSERT_TRUE(c->Put("/lease/ban", "x", *lease).ok());
  EXPECT_EQ((*c->Get("/lease/ban"))->lease, *lease);
  auto left = c->KeepAlive(*lease);
  ASSERT_TRUE(left.ok()) << left.status().message();
  // A renewal puts the lease back to its full term, so this is 30 whatever time the steps above
  // took.
  EXPECT_EQ(*left, 30);
  // The stream of renewals ends after one answer, and the handle still works.
  EXPECT_TRUE(c->Get("/lease/ban").ok());

  ASSERT_TRUE(c->Revoke(*lease).ok());
  EXPECT_FALSE(c->Get("/lease/ban")->has_value());
  EXPECT_EQ(*c->KeepAlive(*lease), 0);  // gone
  EXPECT_TRUE(c->Revoke(*lease).ok());
  auto refused = c->Put("/lease/late", "x", *lease);
  EXPECT_TRUE(base::Is(refused.status(), kErrEtcd)) << refused.status().message();
}

TEST_F(EtcdTest, UnreachableEndpointsAreSkippedOrReported) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
  // The dead endpoint comes first, so the put succeeds only by moving on to the second.
  auto c = Client({dead, server_->url()});
  EXPECT_TRUE(c->Put("/reach/x", "1").ok());
  auto none = Client({dead});
  auto r = none->Get("/reach/x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.status(), kErrUnavailable)) << r.status().message();
}

// A watch on its own client sees every change after the revision it starts
// from, in order, and stops when asked.
TEST_F(EtcdTest, WatchFollowsChangesAndStops) {
  auto c = Client();
  // The watch below starts at this put's revision, and that revision is included: "+/w/a=1" is the
  // first event expected.
  auto start = c->Put("/w/a", "1");
  ASSERT_TRUE(start.ok());
  ASSERT_TRUE(c->Put("/w/b", "2").ok());
  ASSERT_TRUE(c->Put("/wx", "outside").ok());

  // Guards `seen`, `last_rev` and `ended`, which the watching thread writes and the test reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  int64_t last_rev = 0;
  std::stop_source stop;
  // Starts as an error so that the wait for `ended.ok()` can pass only once Watch has returned OK.
  base::Status ended = base::Error("still running");
  std::jthread t([&] {
    auto w = Client();
    base::Status s = w->Watch(
        "/w/", *start,
        [&](const WatchBatch& b) {
          std::lock_guard<std::mutex> l(mu);
          for (const WatchEvent& e : b.events) {
            seen.push_back((e.deleted ? "-" : "+") + e.kv.key + "=" + e.kv.value);
          }
          last_rev = b.revision;
          cv.notify_all();
        },
        stop.get_token());
    std::lock_guard<std::mutex> l(mu);
    ended = s;
    cv.notify_all();
  });
  // No need to wait for the watch to be set up: its start revision is fixed, so it reports these
  // changes in the same order whether they come before or after it connects.
  ASSERT_TRUE(c->Delete("/w/a").ok());
  auto end = c->Put("/w/c", "3");
  ASSERT_TRUE(end.ok());
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return seen.size() >= 4; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"+/w/a=1", "+/w/b=2", "-/w/a=", "+/w/c=3"}));
    // The callback updates `seen` and `last_rev` under one lock, so whoever sees the fourth event
    // also sees the revision of its batch, that of the last put.
    EXPECT_EQ(last_rev, *end);
  }
  auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(3), [&] { return ended.ok(); }))
      << ended.message();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
}

TEST_F(EtcdTest, WatchFromACompactedRevisionSaysSo) {
  auto c = Client();
  auto old = c->Put("/cw/a", "1");
  auto now = c->Put("/cw/a", "2");
  ASSERT_TRUE(old.ok() && now.ok());
  // Compacting at the second put's revision drops the history before it, so a watch from the first
  // put's revision can't be served. Nobody requests a stop, so Watch has to return by itself.
  ASSERT_TRUE(
      RunTool({"etcdctl", "--endpoints=" + server_->url(), "compaction", std::to_string(*now)}));
  std::stop_source stop;
  base::Status s = Client()->Watch(
      "/cw/", *old, [](const WatchBatch&) {}, stop.get_token());
  EXPECT_TRUE(base::Is(s, kErrCompacted)) << s.message();
}

// With authentication on, the client signs in with the user and password,
// and a wrong password is etcd's refusal, not an outage.
TEST(EtcdAuthTest, SignsInAndIsRefusedWithAWrongPassword) {
  EtcdServer server;
  ASSERT_TRUE(server.Start()) << "etcd did not start (is etcd-server installed?)";
  const std::string ep = "--endpoints=" + server.url();
  // etcd enables authentication only when a root user with the root role exists. Enabling comes
  // last, because these etcdctl calls carry no credentials.
  ASSERT_TRUE(RunTool({"etcdctl", ep, "user", "add", "root:root-pw"}));
  ASSERT_TRUE(RunTool({"etcdctl", ep, "user", "grant-role", "root", "root"}));
  ASSERT_TRUE(RunTool({"etcdctl", ep, "user", "add", "node:node-pw"}));
  ASSERT_TRUE(RunTool({"etcdctl", ep, "role", "add", "nodes"}));
  ASSERT_TRUE(RunTool({"etcdctl", ep, "role", "grant-permission", "nodes", "--prefix=true",
                       "readwrite", "/tarnwick/"}));
  ASSERT_TRUE(RunTool({"etcdctl", ep, "user", "grant-role", "node", "nodes"}));
  ASSERT_TRUE(RunTool({"etcdctl", ep, "auth", "enable"}));

  config::EtcdConfig cfg;
  cfg.endpoints = {server.url()};
  cfg.username = "node";
  cfg.password = "node-pw";
  auto c = EtcdClient::New(cfg);
  auto put = c->Put("/tarnwick/x", "1");
  ASSERT_TRUE(put.ok()) << put.status().message();
  EXPECT_EQ((*c->Get("/tarnwick/x"))->value, "1");
  // Outside its role's keys the user is refused.
  EXPECT_TRUE(base::Is(c->Put("/other/x", "1").status(), kErrEtcd));
  // A watch signs in on its own connection.
  std::stop_source stop;
  bool created = false;
  base::Status w = EtcdClient::New(cfg)->Watch(
      "/tarnwick/", 0,
      [&](const WatchBatch&) {
        // The first batch reports that the watch is set up. Stopping there lets the blocking call
        // return, and `created` proves that its OK came after a successful setup.
        created = true;
        stop.request_stop();
      },
      stop.get_token());
  EXPECT_TRUE(w.ok() && created) << w.message();

  cfg.password = "wrong";
  auto bad = EtcdClient::New(cfg)->Get("/tarnwick/x");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::Is(bad.status(), kErrEtcd)) << bad.status().message();
  cfg.username.clear();
  cfg.password.clear();
  EXPECT_FALSE(EtcdClient::New(cfg)->Get("/tarnwick/x").ok());
}

// A watch whose server goes away ends with kErrUnavailable, so that its
// owner knows its copy may be behind.
TEST(EtcdOutageTest, WatchEndsWhenTheServerGoesAway) {
  EtcdServer server;
  ASSERT_TRUE(server.Start());
  // Atomic because the loop below polls it without a lock. `ended` needs none, as it is read only
  // after the join.
  std::atomic<bool> created{false};
  std::stop_source stop;
  base::Status ended = base::Error("still running");
  std::jthread t([&] {
    ended = EtcdClient::New(server.ClientConfig())
                ->Watch(
                    "/o/", 0, [&](const WatchBatch&) { created = true; }, stop.get_token());
  });
  // Waits up to 2.5 seconds (50 times 50 ms). Stopping the server before the watch is set up would
  // test a failed connection instead of a broken one.
  for (int i = 0; i < 50 && !created; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(created);
  server.Stop();
  t.join();
  EXPECT_TRUE(base::Is(ended, kErrUnavailable)) << ended.message();
  // Stop leaves the server's URL in place, so this client still aims at the old port, where
  // nothing answers.
  auto down = EtcdClient::New(server.ClientConfig(), std::chrono::milliseconds(300))->Get("/o/x");
  EXPECT_TRUE(base::Is(down.status(), kErrUnavailable)) << down.status().message();
}

// Over TLS the server is checked against the configured CA and the client
// shows its certificate; a wrong CA or no certificate gets nothing through.
TEST(EtcdTlsTest, VerifiesTheServerAndShowsTheClientCertificate) {
  EtcdServer server;
  ASSERT_TRUE(server.Start(true)) << "etcd with TLS did not start";
  config::EtcdConfig cfg = server.ClientConfig();
  // This success is the baseline: each copy below changes one thing, so its failure comes from
  // that change.
  auto put = EtcdClient::New(cfg)->Put("/tls/x", "1");
  ASSERT_TRUE(put.ok()) << put.status().message();

  config::EtcdConfig wrong_ca = cfg;
  // A well-formed CA made along with the others that signed none of the certificates, so the check
  // fails on trust and not on a missing file.
  wrong_ca.ca_file = server.dir() + "/other.pem";
  EXPECT_FALSE(EtcdClient::New(wrong_ca)->Get("/tls/x").ok());
  config::EtcdConfig no_ca = cfg;
  no_ca.ca_file.clear();  // the system's CAs do not know the test's CA
  EXPECT_FALSE(EtcdClient::New(no_ca)->Get("/tls/x").ok());
  config::EtcdConfig no_cert = cfg;
  no_cert.cert_file.clear();
  no_cert.key_file.clear();
  EXPECT_FALSE(EtcdClient::New(no_cert)->Get("/tls/x").ok());
}

}  // namespace
}  // namespace varuzozor::cluster
