#include "hooks/webhook.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <optional>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "hooks/curl.h"
#include "hooks/queue.h"
#include "hooks/text.h"
#include "logbuf/catalog.h"

namespace varuzozor::hooks {

namespace {

using Clock = std::chrono::steady_clock;
using EntryRef = std::shared_ptr<const logbuf::Entry>;

constexpr std::size_t kQueueSize = 256;
constexpr std::size_t kKeptResults = 30;
constexpr std::size_t kMaxReplyBody = 65536;
constexpr int kAttempts = 3;
constexpr auto kReportEvery = std::chrono::seconds(60);

std::string FormatTime(const base::Timestamp& t) { return base::FormatRFC3339Nano(t); }

// Discards the reply body, up to the limit; beyond it the transfer ends
// (the status is already known then).
struct BodySink {
  std::size_t read = 0;
  bool capped = false;
  static size_t Write(char*, size_t size, size_t n, void* self) {
    auto* sink = static_cast<BodySink*>(self);
    std::size_t len = size * n;
    if (sink->read + len > kMaxReplyBody) {
      sink->capped = true;
      return 0;
    }
    sink->read += len;
    return len;
  }
};

}  // namespace

boost::json::object ToJson(const Result& r) {
  boost::json::object o;
  o["time"] = FormatTime(r.Time);
  o["event"] = r.Event;
  o["host"] = r.Host;
  o["ok"] = r.OK;
  if (r.Status != 0) o["status"] = r.Status;
  if (!r.Error.empty()) o["error"] = r.Error;
  o["attempts"] = r.Attempts;
  return o;
}

std::string Sign(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  return "sha256=" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string HiddenURL(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return "…";
  std::string out(u->scheme());
  out.append("://");
  out.append(u->encoded_host_and_port());
  out.append("/…");
  return out;
}

std::string HostOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  return std::string(u->encoded_host_and_port());
}

bool SameHook(const config::HookConfig& a, const config::HookConfig& b) {
  return a.url == b.url && a.secret == b.secret && a.disabled == b.disabled && a.events == b.events;
}

struct Dispatcher::Shared {
  std::string user_agent;
  base::Logger log;
  DispatcherOptions options;
  base::Mutex res_mu;
  std::deque<Result> results VZ_GUARDED_BY(res_mu);  // oldest first
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> dropped{0};

  void Record(Result r) VZ_EXCLUDES(res_mu) {
    (r.OK ? delivered : failed).fetch_add(1, std::memory_order_relaxed);
    base::MutexLock l(res_mu);
    if (results.size() >= kKeptResults) results.pop_front();
    results.push_back(std::move(r));
  }
};

class Dispatcher::Worker {
 public:
  Worker(std::shared_ptr<Shared> shared, config::HookConfig hook)
      : shared_(std::move(shared)),
        hook_(std::move(hook)),
        shown_url_(HiddenURL(hook_.url)),
        host_(HostOf(hook_.url)) {
    if (!hook_.events.empty()) {
      events_.emplace();
      for (const std::string& e : hook_.events) events_->insert(TrimSpace(e));
    }
    SetUp();
    thread_ = std::thread([this] { Run(); });
  }
  ~Worker() {
    Cancel();
    Join();
  }

  const config::HookConfig& hook() const { return hook_; }

  // Called from Deliver, inside the event buffer's lock.
  void Offer(SharedEntry& entry) {
    if (events_ && events_->find(entry.entry().event) == events_->end()) return;
    if (!queue_.TryPush(entry.Get())) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      shared_->dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Delivers what is queued, then ends.
  void CloseQueue() { queue_.Close(); }
  // Ends at once: queued entries and a request in flight are abandoned.
  void Cancel() {
    queue_.Stop();
    http_.Abort();
  }
  bool WaitDone(Clock::time_point deadline) { return done_.WaitUntil(deadline); }
  bool Done() { return done_.IsSet(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void SetUp() {
    CURL* c = http_.easy();
    const DispatcherOptions& o = shared_->options;
    curl_easy_setopt(c, CURLOPT_URL, hook_.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, shared_->user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &BodySink::Write);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  }

  void Run() {
    auto next_tick = Clock::now() + kReportEvery;
    for (;;) {
      EntryRef entry;
      auto got = queue_.Pop(&entry, next_tick);
      if (got == BoundedQueue<EntryRef>::Wait::kStopped ||
          got == BoundedQueue<EntryRef>::Wait::kClosed) {
        break;
      }
      if (got == BoundedQueue<EntryRef>::Wait::kItem) {
        DeliverOne(*entry);
        entry.reset();
      } else {
        next_tick = Clock::now() + kReportEvery;
      }
      CheckDrops();
    }
    done_.Set();
  }

  void CheckDrops() {
    if (dropped_.load(std::memory_order_relaxed) == 0) return;
    auto now = Clock::now();
    if (last_drop_ && now - *last_drop_ < kReportEvery) return;
    last_drop_ = now;
    uint64_t n = dropped_.exchange(0);
    shared_->log.Warn(logbuf::kEventHookDropped,
                      {{"url", shown_url_}, {"count", n}, {"reason", "queue is full"}});
  }

  struct Attempt {
    int status = 0;
    std::string error;
  };

  Attempt Post(const std::string& body, const std::string& event) {
    Attempt a;
    internal::CurlList headers;
    bool built = headers.Append("Content-Type: application/json") && headers.Append("Expect:") &&
                 headers.Append("X-Tarnwick-Event: " + internal::OneLine(event)) &&
                 headers.Append("X-Quellane-Event: " + internal::OneLine(event));
    if (built && !hook_.secret.empty()) {
      std::string sig = Sign(hook_.secret, body);
      built = headers.Append("X-Tarnwick-Signature: " + sig) &&
              headers.Append("X-Quellane-Signature: " + sig);
    }
    if (!built) {
      a.error = "invalid address";
      return a;
    }
    CURL* c = http_.easy();
    BodySink sink;
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    internal::CurlTransfer::Outcome out = http_.Perform();
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    if (out.aborted) {
      a.error = "stopped";
      return a;
    }
    // A reply whose body breaks off or runs past the limit still counts by
    // its status, as it was read.
    if (status >= 100) {
      a.status = static_cast<int>(status);
      return a;
    }
    if (out.code == CURLE_URL_MALFORMAT || out.code == CURLE_UNSUPPORTED_PROTOCOL) {
      a.error = "invalid address";
    } else {
      a.error = out.error.empty() ? "request failed" : out.error;
    }
    return a;
  }

  void DeliverOne(const logbuf::Entry& entry) {
    std::string body = logbuf::ToJson(entry);
    Attempt last;
    int attempt = 1;
    bool ok = false;
    for (;; ++attempt) {
      last = Post(body, entry.event);
      if (queue_.Stopped() || http_.Aborted()) return;
      bool temporary = !last.error.empty() || last.status >= 500 || last.status == 429;
      if (!temporary) {
        ok = last.status >= 200 && last.status <= 299;
        break;
      }
      if (attempt >= kAttempts) break;
      auto wait = attempt == 1 ? shared_->options.first_retry : shared_->options.second_retry;
      if (queue_.SleepFor(wait)) return;
    }
    Result r;
    r.Time = base::LocalTimestamp(std::chrono::system_clock::now());
    r.Event = entry.event;
    r.Host = host_;
    r.OK = ok;
    r.Status = last.status;
    r.Error = ShortenChars(last.error, 100);
    r.Attempts = attempt;
    shared_->Record(std::move(r));
    if (ok) return;
    auto now = Clock::now();
    if (last_fail_ && now - *last_fail_ < kReportEvery) return;
    last_fail_ = now;
    if (!last.error.empty()) {
      shared_->log.Warn(logbuf::kEventHookFailed, {{"url", shown_url_}, {"error", last.error}});
    } else {
      shared_->log.Warn(logbuf::kEventHookFailed, {{"url", shown_url_}, {"status", last.status}});
    }
  }

  const std::shared_ptr<Shared> shared_;
  const config::HookConfig hook_;
  const std::string shown_url_;
  const std::string host_;
  std::optional<std::set<std::string, std::less<>>> events_;
  BoundedQueue<EntryRef> queue_{kQueueSize};
  std::atomic<uint64_t> dropped_{0};
  internal::CurlTransfer http_;
  // Touched by the worker's own thread only.
  std::optional<Clock::time_point> last_drop_;
  std::optional<Clock::time_point> last_fail_;
  DoneLatch done_;
  std::thread thread_;
};

Dispatcher::Dispatcher(std::string user_agent, base::Logger log, DispatcherOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->user_agent = std::move(user_agent);
  shared_->log = std::move(log);
  shared_->options = std::move(options);
}

Dispatcher::~Dispatcher() { Close(std::chrono::milliseconds(0)); }

void Dispatcher::Configure(const std::vector<config::HookConfig>& hooks) {
  std::vector<std::shared_ptr<Worker>> finished;
  {
    base::WriterLock l(mu_);
    if (closed_) return;
    std::map<std::string, std::shared_ptr<Worker>> next;
    for (const config::HookConfig& h : hooks) {
      if (h.disabled || next.count(h.url)) continue;
      auto it = workers_.find(h.url);
      if (it != workers_.end() && SameHook(it->second->hook(), h)) {
        next[h.url] = std::move(it->second);
        workers_.erase(it);
      } else {
        next[h.url] = std::make_shared<Worker>(shared_, h);
      }
    }
    for (auto& [url, w] : workers_) {
      w->Cancel();
      retired_.push_back(std::move(w));
    }
    workers_ = std::move(next);
    // Threads that have ended are joined below, outside the lock.
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->Done()) {
        finished.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w->Join();
}

void Dispatcher::Deliver(SharedEntry& entry) {
  if (entry.entry().event.starts_with(logbuf::kHookEventPrefix)) return;
  base::ReaderLock l(mu_);
  for (const auto& [url, w] : workers_) w->Offer(entry);
}

void Dispatcher::Deliver(const logbuf::Entry& entry) {
  SharedEntry shared(entry);
  Deliver(shared);
}

std::vector<Result> Dispatcher::Results() const {
  base::MutexLock l(shared_->res_mu);
  return std::vector<Result>(shared_->results.rbegin(), shared_->results.rend());
}

WebhookTally Dispatcher::Tally() const {
  WebhookTally t;
  t.delivered = shared_->delivered.load(std::memory_order_relaxed);
  t.failed = shared_->failed.load(std::memory_order_relaxed);
  t.dropped = shared_->dropped.load(std::memory_order_relaxed);
  return t;
}

void Dispatcher::Close(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Worker>> all;
  {
    base::WriterLock l(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [url, w] : workers_) {
      w->CloseQueue();
      all.push_back(std::move(w));
    }
    workers_.clear();
    for (auto& w : retired_) all.push_back(std::move(w));
    retired_.clear();
  }
  auto deadline = Clock::now() + limit;
  for (auto& w : all) {
    if (!w->WaitDone(deadline)) break;
  }
  for (auto& w : all) w->Cancel();
  for (auto& w : all) w->Join();
}

}  // namespace varuzozor::hooks
