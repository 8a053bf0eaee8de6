// Webhooks: every selected event is posted as JSON to an HTTP or HTTPS
// address, signed with HMAC-SHA256 when the hook has a secret.
//
// Owns: the Dispatcher (one delivery thread and one queue of 256 entries per
// enabled hook, the retry schedule, the last 30 outcomes for the dashboard)
// and the Result record. Uses: base, config (HookConfig), logbuf (Entry),
// libcurl through hooks/curl.h.
//
// Thread safety: every operation may be called from any thread. Deliver runs
// inside the event buffer's lock: it takes the dispatcher's reader lock, only
// queues, and counts what does not fit. Configure and Close never log and
// never wait for a delivery while they hold the lock; a delivery thread logs
// only while holding no lock of ours.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "hooks/shared_entry.h"

namespace varuzozor::hooks {

// The outcome of one delivery.
struct Result {
  base::Timestamp Time;  // when the delivery ended
  std::string Event;
  std::string Host;   // host (and port) of the hook's address
  bool OK = false;    // a 2xx reply came
  int Status = 0;     // HTTP status of the last attempt; 0 without a reply
  std::string Error;  // transport error of the last attempt, at most 100 characters
  int Attempts = 0;   // 1 to 3
};

// Deliveries since the dispatcher was made, over all hooks; never reset.
struct WebhookTally {
  uint64_t delivered = 0;  // ended with a 2xx reply
  uint64_t failed = 0;     // ended without one, after the last attempt
  uint64_t dropped = 0;    // events a full queue could not take
};

// {"time", "event", "host", "ok", "status" (omitted when 0), "error"
// (omitted when empty), "attempts"}.
boost::json::object ToJson(const Result& result);

// What tests change; the program uses the defaults.
struct DispatcherOptions {
  std::chrono::milliseconds timeout{10000};  // per request, all included
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds second_retry{5000};
  std::string ca_file;  // trusted roots instead of the system's
};

class Dispatcher {
 public:
  // No hooks until Configure. `user_agent` is sent with every request.
  Dispatcher(std::string user_agent, base::Logger log, DispatcherOptions options = {});
  // Closes without waiting.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Brings the delivery threads in line with `hooks`: unchanged hooks keep
  // their thread and queue; removed, disabled or changed ones are stopped
  // (their queued entries and any request in flight are abandoned). Nothing
  // after Close.
  void Configure(const std::vector<config::HookConfig>& hooks) VZ_EXCLUDES(mu_);
  // Offers the entry to every hook that selects it, without waiting.
  void Deliver(SharedEntry& entry) VZ_EXCLUDES(mu_);
  void Deliver(const logbuf::Entry& entry);
  // The kept outcomes, newest first.
  std::vector<Result> Results() const;
  WebhookTally Tally() const;
  // Takes no more entries, lets the queued ones go out within `limit`, then
  // stops every thread and waits for them to end.
  void Close(std::chrono::milliseconds limit) VZ_EXCLUDES(mu_);

  class Worker;
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  mutable base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Worker>> workers_ VZ_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Worker>> retired_ VZ_GUARDED_BY(mu_);  // stopped, not yet joined
  bool closed_ VZ_GUARDED_BY(mu_) = false;
};

// "sha256=" and the 64 lower-case hex digits of HMAC-SHA256(secret, body).
std::string Sign(std::string_view secret, std::string_view body);
// A webhook address as readers who may not see it are shown it, and as the
// events about webhooks name it: scheme, "://", host (with port) and "/…";
// "…" when it has no host or does not parse. A path often carries the
// receiver's secret, so none of it is kept.
std::string HiddenURL(std::string_view url);
// The host of the address, with its port when it has one; empty when it does
// not parse.
std::string HostOf(std::string_view url);
// Whether url, secret, disabled and events (same names, same order) match.
bool SameHook(const config::HookConfig& a, const config::HookConfig& b);

}  // namespace varuzozor::hooks
