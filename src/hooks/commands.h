// Event commands: programs started when one of their events happens, with the
// event's values as arguments and QUELLANE_* environment variables, and
// optionally the event's JSON on standard input.
//
// Owns: the Runner (one queue of 64 pending runs shared by all commands, four
// run threads, one drop reporter) and the event-value helpers.
// Uses: base, config (CommandConfig), logbuf (Entry), hooks/process.h.
//
// Thread safety: every operation may be called from any thread. Deliver runs
// inside the event buffer's lock: it only queues and counts what does not
// fit. The run threads and the reporter log while holding no lock of ours.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "config/config.h"
#include "hooks/queue.h"
#include "hooks/shared_entry.h"

namespace varuzozor::hooks {

// The 12 event values, by key: event, user, ip, remote, path, target,
// protocol, size, reason, error, time, id. Missing sources give empty text.
using EventValues = std::map<std::string, std::string, std::less<>>;
EventValues EventValuesOf(const logbuf::Entry& entry);
// Every "{key}" for one of the 12 keys, alone or inside an argument, becomes
// that key's value as text within the same argument ("--user={user}" gives
// "--user=ann"); no shell, no splitting, and inserted values are not expanded
// again. Braces around anything else stay as written.
std::vector<std::string> ExpandArgs(const std::vector<std::string>& args,
                                    const EventValues& values);
// The 12 "QUELLANE_KEY=value" entries, in their fixed order.
std::vector<std::string> EnvOf(const EventValues& values);
// A duration as hours, minutes and seconds: "30s", "5m0s", "1h0m0s".
std::string FormatSeconds(int64_t seconds);

struct RunnerOptions {
  int tasks = 4;
  std::size_t queue = 64;
  std::chrono::milliseconds report_every{60000};  // drop reports
};

class Runner {
 public:
  // Starts the run threads and the drop reporter; no commands until Configure.
  explicit Runner(base::Logger log, RunnerOptions options = {});
  // Closes without waiting.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Swaps in the enabled commands; queued and running jobs keep the settings
  // they were queued with.
  void Configure(const std::vector<config::CommandConfig>& commands) VZ_EXCLUDES(cmds_mu_);
  // Queues one run per command that selects the event, without waiting.
  void Deliver(SharedEntry& entry) VZ_EXCLUDES(cmds_mu_);
  void Deliver(const logbuf::Entry& entry);
  // Runs a full queue could not take since the runner was made; never reset.
  uint64_t Dropped() const { return dropped_total_.load(std::memory_order_relaxed); }
  // Takes no more jobs, lets the queue drain within `limit`, then kills what
  // still runs and waits for the threads.
  void Close(std::chrono::milliseconds limit);

 private:
  struct Command {
    std::shared_ptr<const config::CommandConfig> cfg;
    std::set<std::string, std::less<>> events;
  };
  struct Job {
    std::shared_ptr<const config::CommandConfig> cfg;
    std::shared_ptr<const logbuf::Entry> entry;
  };

  void RunTask();
  void RunJob(const Job& job);
  void Report();

  const base::Logger log_;
  const RunnerOptions options_;
  base::Mutex cmds_mu_;
  std::shared_ptr<const std::vector<Command>> cmds_ VZ_GUARDED_BY(cmds_mu_);
  BoundedQueue<Job> jobs_;
  std::atomic<uint64_t> dropped_{0};  // since the last report
  std::atomic<uint64_t> dropped_total_{0};
  StopSignal stop_;  // the runner-wide stop: kills what runs
  std::atomic<bool> closed_{false};
  base::Mutex close_mu_;  // one Close at a time
  std::vector<std::thread> tasks_;
  std::atomic<int> busy_{0};  // run threads still working
  std::thread reporter_;
};

}  // namespace varuzozor::hooks
