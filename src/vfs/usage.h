// Storage quotas: the space used below each home folder.
//
// Owns: the usage record of a home folder (bytes and number of entries:
// regular files and folders), shared by every FS on that home, so that
// accounts sharing a home share its usage; the counted size of each file the
// server has open for writing, shared by every open of that file; the book
// that finds a home's record; the scan that counts a home on disk in the
// background and corrects the running count. FS keeps the count as it
// changes the disk (fs.cc, file.cc) and refuses the change that would pass
// the account's quota with kErrQuotaExceeded.
// Uses: base. Thread safety: a Usage and a UsageBook may be used from any
// thread. A Usage holds its lock only for a few additions; a scan reads the
// disk on the book's own thread and holds no lock while it does. A tracked
// file's `io` lock is held shared by writes and exclusively by size changes,
// across the system call that makes them (as a File's descriptor lock is).
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/timefmt.h"

namespace varuzozor::vfs {

inline const base::Sentinel kErrQuotaExceeded{"quota exceeded"};

// An account's quota; 0 for no limit.
struct Quota {
  int64_t bytes = 0;
  int64_t files = 0;
  bool Any() const { return bytes > 0 || files > 0; }
};

// What one folder counts toward the bytes quota: one block, whatever it
// holds. Its entries are counted themselves; a folder that grew with many
// names and was emptied again is given back for what it was charged, so
// making and removing folders can never lower the count.
inline constexpr int64_t kFolderBytes = 4096;

// What a scan found below a folder.
struct Tally {
  int64_t bytes = 0;  // sizes of regular files (not blocks), kFolderBytes per folder
  int64_t files = 0;  // regular files and folders; links are not counted
};

// Counts the regular files and folders below the folder `dirfd` (which
// stays the caller's), without following any link and without leaving the
// folder. However deep the folders go, the walk holds a bounded number of
// descriptors; a folder moved while it is walked fails the scan (ESTALE)
// rather than count a wrong tree.
base::Result<Tally> ScanTree(int dirfd);

// The usage of one home folder.
class Usage {
 public:
  struct Snapshot {
    int64_t bytes = 0;
    int64_t files = 0;
    bool scanning = false;
    std::optional<base::SysTime> scanned;  // when the last scan ended
    // Why the last scan failed; empty once one succeeds. While set, the
    // count is only what the server changed and may be wrong.
    std::string scan_error;
  };

  // A regular file that the server has open for writing or is resizing.
  // Every open of one file (by any FS on the home) shares its record, so a
  // size change made through one open is what the next write through
  // another is charged against.
  struct FileRef {
    uint64_t id = 0;  // 0: not tracked (not a regular file)
    // Held shared while a write is charged and made, exclusively while the
    // size is measured or changed.
    std::shared_ptr<base::SharedMutex> io;
    bool tracked() const { return id != 0; }
  };

  // Adds the change when the result stays within `quota` (a shrink or an
  // unlimited dimension always does); false, changing nothing, otherwise.
  bool TryAdd(int64_t bytes, int64_t files, const Quota& quota) VZ_EXCLUDES(mu_);
  // Adds a change that has already happened on the disk.
  void Add(int64_t bytes, int64_t files) VZ_EXCLUDES(mu_);
  Snapshot Get() const VZ_EXCLUDES(mu_);

  // Tracks the file open on `fd`, measuring it when no other open tracks it;
  // untracked for anything but a regular file. Returns -errno on failure.
  int Track(int fd, FileRef& out) VZ_EXCLUDES(mu_);
  // Ends one Track. The last end of a file whose name is gone gives its
  // bytes back: the space stays taken until then.
  void Untrack(const FileRef& f) VZ_EXCLUDES(mu_);
  // With `io` shared: counts the file grown to `end` bytes (nothing when it
  // is that long already), or refuses, changing nothing.
  bool Grow(const FileRef& f, int64_t end, const Quota& quota) VZ_EXCLUDES(mu_);
  // With `io` exclusive: the file is now `size` bytes long (after a
  // truncate, or measured after a failed write).
  void Resized(const FileRef& f, int64_t size) VZ_EXCLUDES(mu_);
  // The size counted for a tracked file.
  int64_t Counted(const FileRef& f) const VZ_EXCLUDES(mu_);
  // The name of the regular file `st` (as stat saw it just before) was
  // removed: the entry goes, and its bytes too unless the server still has
  // the file open (then at the last Untrack).
  void Unlinked(const struct stat& st) VZ_EXCLUDES(mu_);

  // Scan bookkeeping: changes made while a scan runs are kept aside and
  // added to what the scan finds.
  void BeginScan() VZ_EXCLUDES(mu_);
  void EndScan(const Tally& found, base::SysTime at) VZ_EXCLUDES(mu_);
  // Keeps the running count and records why (see Snapshot::scan_error).
  void AbortScan(std::string error = {}) VZ_EXCLUDES(mu_);

 private:
  struct Tracked {
    int64_t size = 0;
    int refs = 0;
    bool linked = true;  // false once the file's name was removed
    dev_t dev = 0;
    ino_t ino = 0;
    std::shared_ptr<base::SharedMutex> io;
  };
  void AddLocked(int64_t bytes, int64_t files) VZ_REQUIRES(mu_);

  mutable base::Mutex mu_;
  Tally now_ VZ_GUARDED_BY(mu_);
  Tally during_ VZ_GUARDED_BY(mu_);  // changes since the running scan began
  int scanning_ VZ_GUARDED_BY(mu_) = 0;
  std::optional<base::SysTime> scanned_ VZ_GUARDED_BY(mu_);
  std::string scan_error_ VZ_GUARDED_BY(mu_);
  // Bytes of files removed but still open when the running scan began.
  int64_t unseen_bytes_ VZ_GUARDED_BY(mu_) = 0;
  uint64_t next_id_ VZ_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Tracked> files_ VZ_GUARDED_BY(mu_);
  // The tracked files that still have a name, by device and inode.
  std::map<std::pair<dev_t, ino_t>, uint64_t> by_inode_ VZ_GUARDED_BY(mu_);
};

// The usage records of every home folder, found by the root folder and the
// home below it (as config::UserConfig::HomeDir gives it), and the thread
// that scans them.
class UsageBook {
 public:
  // A failed scan logs "usage_scan_failed" (home, error) to `log`.
  explicit UsageBook(base::Logger log = base::Logger()) : log_(std::move(log)) {}
  // Stops the scan thread after the scan in progress.
  ~UsageBook();
  UsageBook(const UsageBook&) = delete;
  UsageBook& operator=(const UsageBook&) = delete;

  // The record of a home, made (empty, not yet scanned) on first use.
  std::shared_ptr<Usage> For(const std::string& root, const std::string& home) VZ_EXCLUDES(mu_);
  // The record of a home when one was made.
  std::shared_ptr<Usage> Find(const std::string& root, const std::string& home) const
      VZ_EXCLUDES(mu_);
  // Queues scans of these homes on the book's thread and returns at once; a
  // home already waiting is not queued twice. A home missing on disk counts
  // as empty.
  void Scan(const std::string& root, const std::vector<std::string>& homes) VZ_EXCLUDES(mu_);
  // Waits until every queued scan has ended (for tests and shutdown).
  void WaitIdle() VZ_EXCLUDES(mu_);
  // Scans one home now on the caller's thread; a failure is logged and kept
  // in the record (Snapshot::scan_error).
  base::Status ScanNow(const std::string& root, const std::string& home) VZ_EXCLUDES(mu_);

 private:
  struct Job {
    std::string root;
    std::string home;
  };
  static std::string Key(const std::string& root, const std::string& home);
  void Run() VZ_EXCLUDES(mu_);
  base::Status ScanInto(Usage& usage, const std::string& root, const std::string& home);

  const base::Logger log_;
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::shared_ptr<Usage>> homes_ VZ_GUARDED_BY(mu_);
  std::deque<Job> queue_ VZ_GUARDED_BY(mu_);
  bool busy_ VZ_GUARDED_BY(mu_) = false;
  bool stop_ VZ_GUARDED_BY(mu_) = false;
  std::thread worker_ VZ_GUARDED_BY(mu_);
};

}  // namespace varuzozor::vfs
