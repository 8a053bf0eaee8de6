// The dashboard's figures: transfer counters and the recent file activity.
//
// Owns: Stats (the counters of the current run of the servers), Totals (the
// same and more since the program started, for /metrics), FileEvent (one
// line of the recent-files list), the Counters that the event buffer's
// notification feeds, and the set of events that count as file activity.
// Uses: base, logbuf (entries). Thread safety: Counters has a lock of its own,
// held only for a few additions or a copy; Count never logs and never waits,
// so it may run inside the event buffer's lock.
#pragma once

#include <array>
#include <chrono>
#include <vector>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/timefmt.h"
#include "logbuf/entry.h"

namespace varuzozor::core {

struct Stats {
  std::optional<base::SysTime> Since;  // start of the running server set; none while stopped
  int64_t Uploads = 0;
  int64_t Downloads = 0;
  int64_t BytesUp = 0;
  int64_t BytesDown = 0;
  int64_t Failures = 0;  // failed uploads and downloads
  int64_t Rejected = 0;  // complete uploads refused by the scan ("upload_rejected")
};

// {"since" (omitted when absent), "uploads", "downloads", "bytes_up",
// "bytes_down", "failures", "rejected"}.
boost::json::object ToJson(const Stats& stats);

struct FileEvent {
  base::Timestamp Time;
  std::string Event;  // "upload", "download", "delete", "rename" or "mkdir"
  std::string Protocol;
  std::string User;
  std::string Path;
  std::string Target;  // the new name of a rename
  int64_t Bytes = 0;
};

// {"time", "event", "protocol", "user", "path", "target", "bytes"}; protocol,
// user, target and bytes omitted when empty or 0.
boost::json::object ToJson(const FileEvent& event);

// Whether `event` is one of the file events.
bool IsFileEvent(std::string_view event);
// The recent-files line of an entry: text attributes proto, user, path and
// target (others are left empty), bytes as in Counters::Count.
FileEvent ToFileEvent(const logbuf::Entry& entry);
// The entry's `bytes` attribute as a whole number: integers as they are,
// numbers with a fraction cut towards zero, anything else (or none) 0.
int64_t BytesOf(const logbuf::Entry& entry);

// The protocols the file servers speak, in the order the totals keep them.
inline constexpr std::array<std::string_view, 3> kProtocols = {"sftp", "ftp", "ftps"};
// The index of `proto` in kProtocols; -1 for any other text.
int ProtocolIndex(std::string_view proto);

// Counts since the program started; unlike Stats they are never reset, so a
// scraper sees counters that only grow while the program runs.
struct Totals {
  base::SysTime Since{};  // when the counting began (the program's start)
  int64_t Uploads = 0;
  int64_t Downloads = 0;
  int64_t BytesUp = 0;
  int64_t BytesDown = 0;
  int64_t Failures = 0;  // failed uploads and downloads
  int64_t Rejected = 0;  // "upload_rejected"
  // By protocol, in the order of kProtocols; events without a known `proto`
  // are left out.
  std::array<int64_t, kProtocols.size()> Connections{};  // "connect"
  std::array<int64_t, kProtocols.size()> Logins{};       // "login"
  std::array<int64_t, kProtocols.size()> LoginFailures{};  // "login_failed"
  int64_t Bans = 0;  // "blocked": addresses blocked after wrong passwords
};

// The dashboard's form, which a restart of the servers leaves as it is:
// {"since", "uploads", "downloads", "bytes_up", "bytes_down", "failures",
// "connections", "logins", "login_failures", "bans"}, the last three summed
// over the protocols.
boost::json::object ToJson(const Totals& totals);

// Bytes of the uploads and downloads that ended (whole or failed) in one
// step of the throughput history.
struct ThroughputPoint {
  base::SysTime Start{};  // the step's first instant
  int64_t BytesUp = 0;
  int64_t BytesDown = 0;
};
inline constexpr std::chrono::seconds kThroughputStep{10};
inline constexpr std::size_t kThroughputPoints = 360;  // one hour

// {"interval_seconds": 10, "points": [{"time", "bytes_up", "bytes_down"}, ...]},
// oldest first.
boost::json::object ToJson(const std::vector<ThroughputPoint>& points);

class Counters {
 public:
  // Counts one event: a finished upload or download with its bytes, or a
  // failed one, in both Stats and Totals; a connection, a sign-in, a failed
  // sign-in or a block in Totals only; other events change nothing.
  void Count(const logbuf::Entry& entry) VZ_EXCLUDES(mu_);
  // The Stats back to zero; the Totals stay.
  void Reset() VZ_EXCLUDES(mu_);
  // A copy (`Since` is left for the caller to fill in).
  Stats Get() const VZ_EXCLUDES(mu_);
  Totals GetTotals() const VZ_EXCLUDES(mu_);
  // The last hour in kThroughputPoints steps of kThroughputStep, oldest
  // first, the last one the step that holds `now`; steps without a transfer
  // are 0. Kept in memory only; a restart of the servers leaves it.
  std::vector<ThroughputPoint> Throughput(base::SysTime now) const VZ_EXCLUDES(mu_);

 private:
  struct Step {
    int64_t index = -1;  // the step's number since the epoch; -1: never used
    int64_t up = 0;
    int64_t down = 0;
  };
  // Adds bytes that moved in a transfer that ended at `at`.
  void AddThroughput(base::SysTime at, bool up, int64_t bytes) VZ_REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::array<Step, kThroughputPoints> steps_ VZ_GUARDED_BY(mu_);  // a ring by step number
  Stats st_ VZ_GUARDED_BY(mu_);
  Totals totals_ VZ_GUARDED_BY(mu_);
};

}  // namespace varuzozor::core
