#include "hooks/webhook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>

#include "base/encoding.h"
#include "hooks/test_receiver.h"
#include "hooks/test_util.h"

namespace varuzozor::hooks {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using ::testing::ElementsAre;
using testing::MakeEntry;
using testing::Receiver;
using testing::Request;

config::HookConfig Hook(std::string url, std::vector<std::string> events = {},
                        std::string secret = "") {
  config::HookConfig h;
  h.url = std::move(url);
  h.events = std::move(events);
  h.secret = std::move(secret);
  return h;
}

// What a receiver does with the raw body and its shared secret.
bool SignatureMatches(const std::string& secret, const Request& r, const std::string& header) {
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(r.body.data()), r.body.size(), mac, &len);
  auto it = r.headers.find(header);
  return it != r.headers.end() &&
         it->second == "sha256=" + base::HexEncode(std::string(reinterpret_cast<char*>(mac), len));
}

class WebhookTest : public ::testing::Test {
 protected:
  Dispatcher& Make(DispatcherOptions o = {}) {
    d_ = std::make_unique<Dispatcher>("tarnwick/1.0.3", ev_.log, o);
    return *d_;
  }
  // Waits for `n` kept results.
  std::vector<Result> WaitResults(std::size_t n, std::chrono::milliseconds t = 20s) {
    auto until = std::chrono::steady_clock::now() + t;
    while (d_->Results().size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return d_->Results();
  }

  testing::Events ev_;
  std::unique_ptr<Dispatcher> d_;
};

TEST(WebhookHelpers, SignHiddenUrlHostOf) {
  // RFC 4231 test case 2.
  EXPECT_EQ(Sign("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HiddenURL("https://user:pw@example.com:8443/a/b?token=x#frag"),
            "https://example.com:8443/…");
  EXPECT_EQ(HiddenURL("::not a url"), "…");
  EXPECT_EQ(HostOf("http://u:p@[::1]:81/x"), "[::1]:81");
  EXPECT_EQ(HostOf("https://example.com/x"), "example.com");
  Result r;
  r.Event = "upload";
  r.Attempts = 3;
  r.Error = "connection refused";
  auto o = ToJson(r);
  EXPECT_FALSE(o.contains("status"));  // no reply
  EXPECT_EQ(o.at("error").as_string(), "connection refused");
  r.Status = 503;
  r.Error.clear();
  o = ToJson(r);
  EXPECT_EQ(o.at("status").as_int64(), 503);
  EXPECT_FALSE(o.contains("error"));
  EXPECT_EQ(o.at("attempts").as_int64(), 3);
}

TEST_F(WebhookTest, PostsTheEventSignedOverOneKeptAliveConnection) {
  Receiver rx;
  Dispatcher& d = Make();
  d.Configure({Hook(rx.url(), {}, "s3cret")});
  auto e = MakeEntry("upload", {{"path", logbuf::Value::String("/in/a.txt")},
                                {"bytes", logbuf::Value::Int(1024)}});
  d.Deliver(e);
  d.Deliver(MakeEntry("hook_failed"));  // never delivered to webhooks
  for (int i = 2; i <= 5; ++i) d.Deliver(MakeEntry("login", {}, static_cast<uint64_t>(i)));
  ASSERT_TRUE(rx.WaitFor(5));
  auto results = WaitResults(5);
  auto reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 5u);
  const Request& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/hook");
  EXPECT_EQ(r.body, logbuf::ToJson(e));
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.headers.at("user-agent"), "tarnwick/1.0.3");
  EXPECT_EQ(r.headers.at("x-tarnwick-event"), "upload");
  EXPECT_EQ(r.headers.at("x-quellane-event"), "upload");
  EXPECT_TRUE(SignatureMatches("s3cret", r, "x-tarnwick-signature"));
  EXPECT_TRUE(SignatureMatches("s3cret", r, "x-quellane-signature"));
  EXPECT_FALSE(SignatureMatches("other", r, "x-tarnwick-signature"));
  EXPECT_EQ(rx.connections(), 1);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results.back().Event, "upload");  // newest first
  EXPECT_TRUE(results.back().OK);
  EXPECT_EQ(results.back().Status, 200);
  EXPECT_EQ(results.back().Attempts, 1);
  EXPECT_EQ(results.back().Host, "127.0.0.1:" + std::to_string(rx.port()));
}

TEST_F(WebhookTest, FiltersByTrimmedNamesAndSendsNoSignatureWithoutSecret) {
  Receiver all, some;
  Dispatcher& d = Make();
  d.Configure({Hook(all.url()), Hook(some.url(), {"login_failed", " blocked "})});
  for (std::string name : {"login", "login_failed", "blocked", "hook_dropped", "upload"}) {
    d.Deliver(MakeEntry(name));
  }
  ASSERT_TRUE(all.WaitFor(4));
  ASSERT_TRUE(some.WaitFor(2));
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> got;
  for (auto& r : some.requests()) got.push_back(r.headers.at("x-tarnwick-event"));
  EXPECT_THAT(got, ElementsAre("login_failed", "blocked"));
  EXPECT_EQ(all.requests().size(), 4u);
  EXPECT_EQ(all.requests()[0].headers.count("x-tarnwick-signature"), 0u);
  EXPECT_EQ(all.requests()[0].headers.count("x-quellane-signature"), 0u);
}

TEST_F(WebhookTest, RetriesTemporaryFailuresOnTheSchedule) {
  // Every receiver answers by its own script; the hooks run in parallel.
  struct Case {
    std::vector<int> statuses;
    bool ok;
    int status;
    int attempts;
    std::chrono::milliseconds min, max;
  };
  std::vector<Case> cases = {
      {{404}, false, 404, 1, 0ms, 900ms},
      {{302}, false, 302, 1, 0ms, 900ms},  // not followed
      {{429, 200}, true, 200, 2, 950ms, 3000ms},
      {{503, 503, 503}, false, 503, 3, 5900ms, 9000ms},
  };
  std::vector<std::unique_ptr<Receiver>> rxs;
  std::vector<config::HookConfig> hooks;
  for (const Case& c : cases) {
    auto statuses = c.statuses;
    rxs.push_back(std::make_unique<Receiver>([statuses](int n, const Request&) {
      Answer a;
      a.status = statuses[std::min<std::size_t>(static_cast<std::size_t>(n), statuses.size() - 1)];
      if (a.status == 302) a.extra = "Location: /elsewhere\r\n";
      return a;
    }));
    hooks.push_back(Hook(rxs.back()->url("/h" + std::to_string(hooks.size()))));
  }
  Dispatcher& d = Make();
  d.Configure(hooks);
  auto start = std::chrono::steady_clock::now();
  d.Deliver(MakeEntry("upload"));
  std::vector<Result> results = WaitResults(cases.size());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(results.size(), cases.size());
  EXPECT_GE(took, 5900ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::string host = "127.0.0.1:" + std::to_string(rxs[i]->port());
    auto r = std::find_if(results.begin(), results.end(), [&](auto& x) { return x.Host == host; });
    ASSERT_NE(r, results.end());
    EXPECT_EQ(r->OK, cases[i].ok);
    EXPECT_EQ(r->Status, cases[i].status);
    EXPECT_EQ(r->Attempts, cases[i].attempts);
    EXPECT_EQ(rxs[i]->requests().size(), static_cast<std::size_t>(cases[i].attempts));
    EXPECT_EQ(r->Error, "");
  }
  // Three failing hooks, one hook_failed each; the status names the reply.
  auto failed = ev_.Wait("hook_failed", 3);
  ASSERT_TRUE(failed);
  for (auto& f : ev_.Named("hook_failed")) EXPECT_NE(testing::Text(f, "status"), "<none>");
}

TEST_F(WebhookTest, TransportFaultsFailWithAReasonAndBoundedMemory) {
  DispatcherOptions o;
  o.timeout = 400ms;
  o.first_retry = 10ms;
  o.second_retry = 10ms;
  Receiver reset([](int, const Request&) { return Answer::Of(Answer::kReset); });
  Receiver silent([](int, const Request&) { return Answer::Of(Answer::kHang); });
  Receiver huge([](int, const Request&) { return Answer::Of(Answer::kEndlessBody); });
  Dispatcher& d = Make(o);
  d.Configure({Hook(reset.url()), Hook(silent.url()), Hook(huge.url()),
               Hook("http://u:pw@127.0.0.1:1/closed-port/s3cret?k=v")});
  d.Deliver(MakeEntry("upload"));
  auto results = WaitResults(4);
  ASSERT_EQ(results.size(), 4u);
  auto find = [&](int port) {
    std::string host = "127.0.0.1:" + std::to_string(port);
    return *std::find_if(results.begin(), results.end(), [&](auto& x) { return x.Host == host; });
  };
  Result r = find(reset.port());
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Attempts, 3);
  EXPECT_EQ(r.Status, 0);
  EXPECT_NE(r.Error, "");
  r = find(silent.port());
  EXPECT_EQ(r.Attempts, 3);
  EXPECT_THAT(r.Error, ::testing::HasSubstr("timed out"));
  EXPECT_LE(r.Error.size(), 102u);  // 99 characters and "…"
  r = find(huge.port());            // the reply counts; the body is cut at 64 KiB
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Status, 200);
  r = find(1);
  EXPECT_EQ(r.Attempts, 3);
  EXPECT_NE(r.Error, "");
  // The events carry the full error, and the address without secrets.
  ASSERT_TRUE(ev_.Wait("hook_failed", 3));
  std::set<std::string> urls;
  for (auto& f : ev_.Named("hook_failed")) {
    EXPECT_NE(testing::Text(f, "error"), "<none>");
    EXPECT_EQ(testing::Text(f, "status"), "<none>");
    EXPECT_THAT(testing::Text(f, "error"), ::testing::Not(::testing::HasSubstr("s3cret")));
    urls.insert(testing::Text(f, "url"));
  }
  EXPECT_TRUE(urls.count("http://127.0.0.1:1/…")) << *urls.begin();
}

TEST_F(WebhookTest, CountsDropsOfAFullQueueAndReportsThemOnce) {
  Receiver rx([](int n, const Request&) { return n == 0 ? Answer::Of(Answer::kHang) : Answer{}; });
  Dispatcher& d = Make();
  config::HookConfig h = Hook(rx.url("/x?token=secret"));
  d.Configure({h});
  d.Deliver(MakeEntry("upload", {}, 1));
  ASSERT_TRUE(rx.WaitFor(1));  // the first is in flight and holds the worker
  for (uint64_t i = 0; i < 256 + 10; ++i) d.Deliver(MakeEntry("upload", {}, i + 2));
  d.Configure({h});  // the same settings keep the worker and its queue
  rx.Release();
  ASSERT_TRUE(rx.WaitFor(257, 20s));
  auto dropped = ev_.Wait("hook_dropped");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(testing::Text(*dropped, "count"), "10");
  EXPECT_EQ(testing::Text(*dropped, "reason"), "queue is full");
  // The path and query may be the receiver's secret: the event names the host only.
  EXPECT_EQ(testing::Text(*dropped, "url"), "http://127.0.0.1:" + std::to_string(rx.port()) + "/…");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rx.requests().size(), 257u);
  EXPECT_EQ(ev_.Named("hook_dropped").size(), 1u);
  // The report resets its own count; the tally keeps growing.
  EXPECT_EQ(d.Tally().dropped, 10u);
  EXPECT_EQ(d.Tally().delivered, 257u);
}

TEST_F(WebhookTest, ChangedHookIsReplacedAndCloseKeepsItsTimeLimit) {
  Receiver rx([](int, const Request&) { return Answer::Of(Answer::kHang); });
  Dispatcher& d = Make();
  d.Configure({Hook(rx.url(), {}, "a")});
  d.Deliver(MakeEntry("upload", {}, 1));
  d.Deliver(MakeEntry("upload", {}, 2));
  ASSERT_TRUE(rx.WaitFor(1));
  d.Configure({Hook(rx.url(), {}, "b")});  // new secret: the old queue is abandoned
  d.Deliver(MakeEntry("upload", {}, 3));
  ASSERT_TRUE(rx.WaitFor(2));
  std::this_thread::sleep_for(200ms);
  auto reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[1].body, ::testing::StartsWith("{\"id\":3,"));
  EXPECT_TRUE(SignatureMatches("b", reqs[1], "x-tarnwick-signature"));
  auto start = std::chrono::steady_clock::now();
  d.Close(500ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(d.Results().empty());       // abandoned deliveries leave no result
  d.Deliver(MakeEntry("upload", {}, 4));  // closed: ignored
}

TEST_F(WebhookTest, EveryFailureIsKeptButReportedOncePerMinute) {
  Receiver rx([](int, const Request&) { return Answer::WithStatus(404); });
  Dispatcher& d = Make();
  d.Configure({Hook(rx.url())});
  d.Deliver(MakeEntry("upload", {}, 1));
  d.Deliver(MakeEntry("upload", {}, 2));
  auto results = WaitResults(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Status, 404);
  EXPECT_EQ(results[0].Attempts, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ev_.Named("hook_failed").size(), 1u);
  EXPECT_EQ(testing::Text(ev_.Named("hook_failed")[0], "status"), "404");
  WebhookTally t = d.Tally();
  EXPECT_EQ(t.failed, 2u);
  EXPECT_EQ(t.delivered, 0u);
}

TEST_F(WebhookTest, AnEventNameWithLineBreaksAddsNoHeader) {
  Receiver rx;
  Dispatcher& d = Make();
  d.Configure({Hook(rx.url())});
  d.Deliver(MakeEntry("x\r\nX-Injected: 1"));
  ASSERT_TRUE(rx.WaitFor(1));
  auto r = rx.requests()[0];
  EXPECT_EQ(r.headers.count("x-injected"), 0u);
  EXPECT_EQ(r.headers.at("x-tarnwick-event"), "x  X-Injected: 1");
}

}  // namespace
}  // namespace varuzozor::hooks
