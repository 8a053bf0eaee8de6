// The event files on disk: one JSON line per entry in "events-NNNNNNNN.jsonl".
//
// Owns: naming, listing and reading event files, and the Store that appends to
// the current file, starts a new one at every attach, every 1 MiB and every
// 24 hours, and prunes old files by age and total size. Internal to logbuf:
// the Buffer owns the one Store and calls it only under its own lock.
//
// Nodes of a cluster share one data folder and so one folder of event files.
// Each node numbers its files from what it finds there and holds an exclusive
// open-file-description lock (F_OFD_SETLK) on the file it writes. A pruner
// removes a file only after taking that lock itself without waiting, and a
// writer that has just created and locked a file checks that the file is still
// linked under its name. So no node removes a file that another is writing, and
// no node writes a file that another removed; the loader and the export read
// every node's files alike. New files are created exclusively, so two nodes
// never append to one file either.
//
// Refusal floods: a file this store filled with nothing but the guard's
// refusal records is removed before any other when the files exceed their
// size limit, so refusals alone never push the last sign-ins and transfers
// off the disk. (Files of other runs or nodes count as holding other events.)
//
// Time: rotation, pruning, retries and the warning's limit are measured on the
// monotonic clock, so a stepped wall clock neither stops nor floods them; the
// wall clock is compared only with the files' modification times.
//
// A current file that is no longer linked under its name (its folder was
// removed or moved away) is noticed by the first write a second or more after
// the last look: the folder is made again and a new file opened, which also
// gets the lines that went to the old one since that look.
//
// Uses: base, POSIX. Thread safety: Store is not thread-safe (the buffer's lock
// guards it); the free functions may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/timefmt.h"
#include "logbuf/entry.h"

namespace varuzozor::logbuf::internal {

inline constexpr uint64_t kMaxFileBytes = 1 << 20;           // start a new file beyond this
inline constexpr std::size_t kMaxLineBytes = 1 << 20;        // longest line read back
inline constexpr auto kMaxFileAge = std::chrono::hours(24);  // start a new file after this
inline constexpr auto kPruneEvery = std::chrono::hours(1);
inline constexpr auto kWarnEvery = std::chrono::seconds(60);
// After a new file could not be opened, entries are not written until a retry
// succeeds; retrying at most this often keeps a broken folder from costing
// several system calls per entry under the buffer's lock.
inline constexpr auto kRetryRotateEvery = std::chrono::seconds(1);
// How often the current file is checked to be still linked under its name.
inline constexpr auto kCheckLinkEvery = std::chrono::seconds(1);

using MonoTime = std::chrono::steady_clock::time_point;

struct Segment {
  std::string path;
  uint64_t number = 0;
};

struct Listing {
  std::vector<Segment> files;  // sorted by name, oldest first
  uint64_t highest = 0;        // highest number found, 0 when none
};

// "events-00000042.jsonl" for 42.
std::string SegmentName(uint64_t number);
// The number of an event-file name, or 0 when the name is not one.
uint64_t SegmentNumber(std::string_view name);
// The regular event files of `dir`; other names are ignored.
base::Result<Listing> ListSegments(const std::string& dir);
// Calls `fn` with every valid entry of the file at `path`, in order. Lines that
// do not decode or have no event name are skipped. Returns the first error of
// `fn`, or an error opening or reading the file (a line over 1 MiB is one).
// `vanished`, when given, tells whether the file did not exist.
base::Status ReadSegment(const std::string& path, const std::function<base::Status(Entry&&)>& fn,
                         bool* vanished = nullptr);
// Creates `dir` and its missing parents with owner-only permissions.
base::Status MakeFolder(const std::string& dir);

struct StoreSettings {
  std::string dir;
  std::chrono::nanoseconds max_age{0};  // 0: no age limit
  int64_t max_bytes = 0;                // 0: no size limit
};

class Store {
 public:
  struct Clock {
    std::function<base::SysTime()> wall;
    std::function<MonoTime()> mono;
  };
  using Warn = std::function<void(std::string_view line)>;

  // Opens a new file numbered above `highest` in settings.dir (which exists).
  static base::Result<std::unique_ptr<Store>> Open(StoreSettings settings, uint64_t highest,
                                                   Clock clock, Warn warn);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& dir() const { return settings_.dir; }
  const std::string& current_path() const { return path_; }
  // New limits; they take effect at the next prune.
  void SetLimits(std::chrono::nanoseconds max_age, int64_t max_bytes);

  // Queues the line `{"id":<id><after_id>` plus a line feed for the current
  // file, starting a new file or pruning first when due. `refusal` tells a
  // refusal record of the guard from every other event. Failures are reported
  // through the warning, at most once a minute; the line is then lost for the
  // file only.
  void Write(uint64_t id, std::string_view after_id, bool refusal = false);
  // Writes what Write queued. Done by the buffer when no other thread waits to
  // append, so a burst of entries costs one system call.
  void Flush();
  // Removes old files now.
  void Prune();
  // Flushes and closes the current file; the error of either.
  base::Status Close();

 private:
  Store(StoreSettings settings, Clock clock, Warn warn);
  // Opens the next file. When `gone`, the current file is no longer linked:
  // what was written to it since the last check moves to the new file.
  base::Status Rotate(MonoTime now, bool gone = false);
  void PruneAt(MonoTime now);
  base::Status FlushPending();
  void Report(const base::Status& error, MonoTime now);

  StoreSettings settings_;
  Clock clock_;
  Warn warn_;
  int fd_ = -1;
  std::string path_;          // of the current file
  uint64_t seq_ = 0;          // number of the current file
  uint64_t size_ = 0;         // bytes written or queued since it was opened
  uint64_t flushed_ = 0;      // bytes of it known to be on disk
  bool broken_line_ = false;  // a failed write left a partial line there
  std::string pending_;       // queued lines
  MonoTime started_{};
  MonoTime last_prune_{};
  MonoTime last_err_{};
  MonoTime retry_rotate_{};    // no new attempt to open a file before this
  bool reported_ = false;      // whether last_err_ is set
  MonoTime link_checked_{};    // last look at whether the file is still linked
  uint64_t linked_size_ = 0;   // bytes of it on disk at that look
  bool only_refusals_ = true;  // the current file holds refusal records only
  // Files this store wrote with nothing but refusal records; pruned first.
  std::set<std::string> refusal_files_;
};

}  // namespace varuzozor::logbuf::internal
