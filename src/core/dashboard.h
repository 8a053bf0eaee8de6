// The dashboard's figures: transfer counters and the recent file activity.
//
// Owns: Stats (the counters of the current run of the servers), FileEvent
// (one line of the recent-files list), the Counters that the event buffer's
// notification feeds, and the set of events that count as file activity.
// Uses: base, logbuf (entries). Thread safety: Counters has a lock of its own,
// held only for a few additions or a copy; Count never logs and never waits,
// so it may run inside the event buffer's lock.
#pragma once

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
};

// {"since" (omitted when absent), "uploads", "downloads", "bytes_up",
// "bytes_down", "failures"}.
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

class Counters {
 public:
  // Counts one event: a finished upload or download with its bytes, or a
  // failed one; other events change nothing.
  void Count(const logbuf::Entry& entry) VZ_EXCLUDES(mu_);
  // Everything back to zero.
  void Reset() VZ_EXCLUDES(mu_);
  // A copy (`Since` is left for the caller to fill in).
  Stats Get() const VZ_EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  Stats st_ VZ_GUARDED_BY(mu_);
};

}  // namespace varuzozor::core
