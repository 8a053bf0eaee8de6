// The audit trail: who changed what through the administration page.
//
// Owns: the audit record (Entry, Change), its canonical JSON and hash, the
// hash-chained JSON-lines file (Log) with its lock between processes, and the
// chain check (Result). Setting-by-setting differences are in diff.h.
// Uses: base. Thread safety: a Log serialises its own operations with a lock;
// between processes sharing the file, appends take an exclusive lock on
// "<file>.lock" and continue the chain from the real last entry, and write
// the head under the same lock. Readers in other processes take no lock,
// ignore an interrupted last line, and read the head before the file.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/timefmt.h"

namespace varuzozor::audit {

// One changed setting; empty sides are left out of the JSON.
struct Change {
  std::string Path;
  std::string From;
  std::string To;
  friend bool operator==(const Change&, const Change&) = default;
};

struct Entry {
  uint64_t Seq = 0;
  base::SysTime Time{};  // unset (zero) means "now" to Append
  std::string Actor;
  std::string Remote;
  std::string Action;
  std::string Target;
  std::vector<Change> Changes;
  std::string Prev;
  std::string Hash;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The outcome of a chain check.
struct Result {
  bool OK = false;
  int64_t Entries = 0;
  std::string Last;       // hash of the last entry, when intact and not empty
  uint64_t BrokenAt = 0;  // seq of the first entry that does not fit
  std::string Problem;
};

inline constexpr std::size_t kMaxChanges = 200;
inline constexpr std::size_t kMaxFieldBytes = 200;
inline constexpr std::size_t kMaxLineBytes = 4194304;

// The one encoding written to the file and hashed: no white space, keys in a
// fixed order, empty target and changes left out.
std::string CanonicalJson(const Entry& e);
// SHA-256 of the canonical JSON with an empty hash, as 64 hex digits.
std::string HashOf(const Entry& e);
// Parses one line of the file.
base::Result<Entry> ParseEntry(std::string_view line);
// The JSON objects the administration API sends.
boost::json::object ToJson(const Entry& e);
boost::json::object ToJson(const Result& r);

// What an append found and did besides appending.
struct AppendReport {
  // Bytes of an interrupted last line (a write that never finished) that were
  // cut off before appending; 0 when the file ended cleanly.
  uint64_t cut_bytes = 0;
  // The entry was written, but its head was not (or a damaged head was
  // replaced); OK otherwise.
  base::Status head;
};

// The trail's head: the seq and hash of the last entry appended, kept in a
// second file ("<file>.head") so that entries cut from the end of the trail
// still show.
struct Head {
  uint64_t Entries = 0;
  std::string Last;
};

class Log {
 public:
  // Reads the whole file (an absent file is an empty trail) to learn where
  // the chain ends. A damaged file is an error and no Log is made.
  static base::Result<std::unique_ptr<Log>> Open(std::string path);

  // Completes `e` (time, limits, seq, prev, hash) and appends it, forced to
  // stable storage, then replaces the head, both before the cross-process
  // lock is released. On success `e` holds what was written. When the file no
  // longer holds the entry its head names (entries were cut off or replaced),
  // the chain goes on from the head, so the check keeps finding the gap.
  base::Status Append(Entry& e, AppendReport* report = nullptr) VZ_EXCLUDES(mu_);
  // Up to n entries, newest first.
  base::Result<std::vector<Entry>> Recent(std::size_t n) VZ_EXCLUDES(mu_);
  // Walks the chain and compares its end with the head (a trail written
  // before heads were kept has none until its next append); an unreadable
  // file is the error.
  base::Result<audit::Result> Verify() VZ_EXCLUDES(mu_);

  const std::string& path() const { return path_; }
  std::string head_path() const { return path_ + ".head"; }
  // How long Append waits for another process's lock (5 s unless a test says).
  void SetLockWait(std::chrono::milliseconds wait) VZ_EXCLUDES(mu_);

 private:
  explicit Log(std::string path) : path_(std::move(path)) {}

  const std::string path_;
  base::Mutex mu_;
  uint64_t seq_ VZ_GUARDED_BY(mu_) = 0;
  std::string last_ VZ_GUARDED_BY(mu_);
  int64_t size_ VZ_GUARDED_BY(mu_) = 0;
  std::chrono::milliseconds lock_wait_ VZ_GUARDED_BY(mu_){5000};
};

}  // namespace varuzozor::audit
