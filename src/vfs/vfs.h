// The confined file system of one signed-in account.
//
// Owns: every disk access made for a client. An FS is bound to the account's
// home folder by a descriptor; each client path is cleaned lexically
// (path.h) and then resolved by the kernel below that descriptor in one
// openat2 call, so no path, link or race can lead outside the home. The FS
// enforces the account's four permissions, the floor rule (an account
// without Delete never overwrites, shortens or replaces data that existed
// when it opened the file), the upload limit, the storage quota (usage.h)
// and the open-file limit, meters traffic into the session, and logs the file events. Errors name the client
// path, never the local one.
// In atomic upload mode an upload is written to a file without a name (or,
// where the file system can't make one, under a random name in the root's
// partial folder, which no client path reaches) and linked or renamed onto
// its name only when it is closed cleanly; a write into an existing file
// works on a copy published the same way. Until then everyone sees the old
// file or nothing, and a broken upload leaves no trace.
// Bandwidth limits are charged here too (rate.h): every byte that a File
// reads or writes is counted to the connection's flow, so every protocol is
// limited alike; the protocol layers ask the flow how long to pause.
// Uses: base (status, logger), rate. Requires Linux 5.6 or later (openat2).
// Thread safety: an FS and its Files may be used from many threads at once;
// SetMaxFileSize, SetMeter, SetFlow and SetQuota must be called before the FS
// is shared.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/checksum.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/timefmt.h"
#include "rate/rate.h"
#include "vfs/usage.h"

namespace varuzozor::vfs {

namespace internal {
class DirReader;
}

// The causes of this package's own errors; test with base::Is.
inline const base::Sentinel kErrTooManyOpenFiles{"too many files open at once"};
inline const base::Sentinel kErrFileTooLarge{"file is larger than the upload limit"};
// A link or path that would lead outside the home folder.
inline const base::Sentinel kErrPathEscapes{"path escapes from parent"};
inline const base::Sentinel kErrClosed{"file already closed"};
// A complete upload that the Checker refused; the message gives the reason.
inline const base::Sentinel kErrUploadRejected{"upload rejected"};
// The kernel can't confine paths (openat2 is missing); nothing is served.
inline const base::Sentinel kErrNoConfinement{
    "confined file access needs openat2 (Linux 5.6 or later)"};

// Whether an error is a refusal or the system's permission error.
bool IsPermission(const base::Status& s);
// Whether an error says that the file or folder does not exist.
bool IsNotExist(const base::Status& s);

// Where an upload is written while it is under way.
enum class UploadMode {
  kDirect,  // in place, under its name
  kAtomic,  // aside, put onto its name when it ends cleanly
};

// An account's permissions.
struct Perms {
  bool Read = false;    // open files for reading; read attributes
  bool Write = false;   // create and write files, create folders, rename, chmod, chtimes
  bool Delete = false;  // remove; overwrite, truncate or replace existing data
  bool List = false;    // list folders; read attributes
};

// One file being transferred, as its meter sees it: set up when the file is
// opened, then only `bytes` changes (one relaxed addition per read or write).
struct Transfer {
  std::string path;  // the client path it was opened by
  bool upload = false;
  int64_t size = -1;  // the file's size at open for a download; -1 unknown
  std::atomic<int64_t> bytes{0};
};

// Where an FS counts traffic (the live session).
class Meter {
 public:
  virtual ~Meter() = default;
  virtual void Downloaded(int64_t bytes) = 0;
  virtual void FileDone() = 0;
  virtual void Uploaded(int64_t bytes) = 0;
  // A file (not a folder) was opened for a transfer, and later closed; the
  // meter may keep `t` to show its progress. Called once each per file.
  virtual void TransferBegan(std::shared_ptr<const Transfer> t) { (void)t; }
  virtual void TransferEnded(const Transfer* t) { (void)t; }
};

// Decides, before an atomic upload is published, whether it may be: a virus
// scan (src/scan; tests use a fake). Called for uploads that ended cleanly.
class Checker {
 public:
  struct Verdict {
    bool publish = true;
    std::string reason;     // why not, for the client and the event
    std::string signature;  // what a scanner found, when it found something
  };
  virtual ~Checker() = default;
  // Runs `job` on the checker's bounded pool, never on the caller's thread.
  virtual void Run(std::function<void()> job) = 0;
  // The verdict on the complete upload of `bytes` bytes for client path
  // `path`; `fd` is a read-only descriptor of it at offset 0, valid for the
  // call. May block as long as the scan takes.
  virtual Verdict Check(int fd, int64_t bytes, std::string_view path) = 0;
  // Called with a refused upload before it is discarded (quarantine).
  virtual void Reject(int fd, std::string_view path) {}
};

// Attributes of one file, folder or link (links only from Lstat and listings).
struct FileInfo {
  std::string name;  // last element of the path; "." for the home folder
  int64_t size = 0;
  uint32_t mode = 0;  // type and permission bits, as st_mode
  base::SysTime mtime{};
  base::SysTime atime{};
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t nlink = 0;

  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
};

// The descriptor of a home folder. Move-only; closes on destruction.
class Home {
 public:
  Home() = default;
  Home(Home&& o) noexcept;
  Home& operator=(Home&& o) noexcept;
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  ~Home();
  bool valid() const { return fd_ >= 0; }

 private:
  friend base::Result<Home> OpenHome(const std::string& root, const std::string& home,
                                     UploadMode mode);
  friend class FS;
  explicit Home(int fd) : fd_(fd) {}
  int fd_ = -1;
  int stage_fd_ = -1;  // the root's partial folder, in atomic mode
};

// Opens the root folder and below it the home folder `home` (relative, "/"
// separated; "." is the root itself), creating the home and its missing
// parents with mode 0755. The home can't lie outside the root. Fails with
// kErrNoConfinement when the kernel can't confine paths. In atomic mode the
// root's partial folder is opened too (made, mode 0700, when missing).
base::Result<Home> OpenHome(const std::string& root, const std::string& home,
                            UploadMode mode = UploadMode::kDirect);

// Removes the uploads in progress that a process which ended without
// closing them (a crash) left in the root's partial folder; those still
// being written are kept. A missing folder is success.
base::Status ClearPartial(const std::string& root);

class File;
class Checksum;

// One account's file system; one per signed-in connection. Operations take
// client paths ("/" or "\" separated, "/" is the home) and return path errors
// "<op> <client path>: <cause>".
class FS : public std::enable_shared_from_this<FS> {
  struct Token {};  // private: only New() makes an FS

 public:
  static constexpr int kMaxOpenFiles = 256;

  // Use New(); public only for std::make_shared (outside code can't name
  // the tag).
  FS(Token, Home home, Perms perms, base::Logger log);
  ~FS();
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;

  // Upload limit in bytes per file; 0 or less means none.
  void SetMaxFileSize(int64_t bytes) { max_size_.store(bytes, std::memory_order_relaxed); }
  void SetMeter(std::shared_ptr<Meter> meter) { meter_ = std::move(meter); }
  // Where the bandwidth this FS moves is charged; none: not limited.
  void SetFlow(std::shared_ptr<rate::Flow> flow) { flow_ = std::move(flow); }
  // Atomic mode only: every upload that ends cleanly is checked before it
  // is published; a refused one is discarded.
  void SetChecker(std::shared_ptr<Checker> checker) { checker_ = std::move(checker); }
  // The flow given to SetFlow, or null.
  rate::Flow* flow() const { return flow_.get(); }
  // Keeps `usage` (the home's record) up to date with every change this FS
  // makes and refuses the change that would pass `quota`, logging
  // "quota_exceeded" for `account`. Without it nothing is counted.
  void SetQuota(std::shared_ptr<Usage> usage, Quota quota, std::string account);
  // The quota given to SetQuota (none: zero) and the home's usage, when counted.
  Quota quota() const { return quota_; }
  const std::shared_ptr<Usage>& usage() const { return usage_; }

  // Opens a file or folder. `flags`: O_RDONLY, O_WRONLY or O_RDWR with any of
  // O_CREAT, O_EXCL, O_TRUNC, O_APPEND (others are ignored); `mode` applies to
  // a new file (masked with 0666; 0644 when that is 0). Holds one of
  // kMaxOpenFiles slots until the File is closed.
  base::Result<std::shared_ptr<File>> OpenFile(std::string_view name, int flags, uint32_t mode);
  // Opens a regular file to compute its checksum: needs Read, as a download
  // does, but its reads are not counted as session traffic (they are
  // charged to the download bandwidth) and its close logs no transfer
  // (File::LogChecksum records what was done; checksum.h runs one). A folder fails with
  // EISDIR, anything else that is not a regular file with EINVAL. Holds an
  // open-file slot like OpenFile.
  base::Result<std::shared_ptr<File>> OpenForChecksum(std::string_view name);
  // Attributes, following links inside the home / of the link itself.
  base::Result<FileInfo> Stat(std::string_view name);
  base::Result<FileInfo> Lstat(std::string_view name);
  // All entries of a folder (links not followed), sorted by name byte-wise.
  base::Result<std::vector<FileInfo>> ReadDir(std::string_view name);
  // Mode 0 gives 0755; otherwise the mode masked with 0777.
  base::Status Mkdir(std::string_view name, uint32_t mode);
  base::Status MkdirAll(std::string_view name, uint32_t mode);
  // Removes a file, link or empty folder / a folder and all it holds.
  base::Status Remove(std::string_view name);
  base::Status RemoveAll(std::string_view name);
  // Without Delete an existing target is refused, atomically.
  base::Status Rename(std::string_view old_name, std::string_view new_name);
  // Never replaces: an existing target fails with EEXIST (not a refusal),
  // checked by the kernel in the same step that renames.
  base::Status RenameNoReplace(std::string_view old_name, std::string_view new_name);
  // Without Delete the size may only grow, and growing never cuts data.
  base::Status Truncate(std::string_view name, int64_t size);
  base::Status Chmod(std::string_view name, uint32_t mode);
  // Space on the file system that holds the path (the same Read/List rule
  // as Stat).
  base::Result<struct statvfs> StatFs(std::string_view name);
  // Always refused.
  base::Status Chown(std::string_view name, int uid, int gid);
  base::Status Chtimes(std::string_view name, base::SysTime atime, base::SysTime mtime);
  // "tarnwick".
  std::string_view Name() const { return "tarnwick"; }
  // Closes the home descriptor, after operations in flight; later operations
  // fail with kErrClosed. Open Files stay usable.
  base::Status Close();

 private:
  friend class File;
  friend class Checksum;
  friend base::Result<std::unique_ptr<Checksum>> StartChecksum(std::shared_ptr<File>,
                                                               base::HashAlgorithm, int64_t,
                                                               int64_t, uint64_t);
  friend std::shared_ptr<FS> New(Home home, Perms perms, base::Logger log);

  struct ReadOpen;

  // The local path for a client path, or a refusal.
  base::Result<std::string> Resolve(std::string_view op, std::string_view name);
  // Logs "denied" and returns the permission error.
  base::Status Deny(std::string_view op, std::string_view name) const;
  // Runs fn(home descriptor) while the home can't be closed; -EBADF once it is.
  template <typename Fn>
  int WithRoot(Fn&& fn) const {
    base::ReaderLock lock(root_mu_);
    if (root_ < 0) return -EBADF;
    return fn(root_);
  }
  base::Result<FileInfo> StatLocal(std::string_view op, std::string_view name, bool follow);
  // Opens for reading with the Read/List rules (word "open").
  base::Result<ReadOpen> OpenRead(std::string_view name, const std::string& local);
  base::Result<std::shared_ptr<File>> OpenSlotted(std::string_view name, int flags, uint32_t mode);
  // OpenFile without telling the meter.
  base::Result<std::shared_ptr<File>> OpenCounted(std::string_view name, int flags, uint32_t mode);
  base::Status RemoveWith(std::string_view name, bool all);
  // Atomic mode: opens an upload aside (see the header comment).
  base::Result<std::shared_ptr<File>> OpenStaged(std::string_view name, std::string local,
                                                 int flags, bool trunc, bool excl,
                                                 bool trunc_replaced, mode_t new_mode);
  // Puts a staged upload (open on `fd`) onto its name; 0 or -errno, and
  // -EEXIST when the rules forbid replacing what is there now.
  int Publish(File& f, int fd);
  // Removes what a staged upload wrote; the old file stays as it was.
  void Discard(File& f, int fd);
  base::Status RenameWith(std::string_view old_name, std::string_view new_name, bool replace,
                          bool replace_rule);
  // Runs fn(fd) on an O_PATH descriptor of the resolved path.
  template <typename Fn>
  base::Status OnTarget(std::string_view op, std::string_view name, const std::string& local,
                        Fn fn);
  // Deletes a file created by an upload that broke the limit, if the name
  // still refers to that file.
  void RemoveFresh(std::string local, const struct stat& st);
  void ReleaseSlot() { open_.fetch_sub(1, std::memory_order_relaxed); }
  // Quota: Truncate on an open descriptor, counted; -EDQUOT past the quota.
  int TruncateCounted(int fd, int64_t size, bool& shrink);
  int TruncateUncounted(int fd, int64_t size, bool& shrink);
  // Quota: counts the removal of a regular file or folder that had `st`.
  void CountRemoved(const struct stat& st);
  // Logs "quota_exceeded" for a folder that can't be made.
  base::Status OverFolderQuota(std::string_view name) const;
  // Logs "quota_exceeded" and returns kErrQuotaExceeded for `op name`.
  base::Status OverQuota(std::string_view op, std::string_view name, bool files) const;

  mutable base::SharedMutex root_mu_;  // shared while in use, exclusive to close
  int root_ VZ_GUARDED_BY(root_mu_);
  // The root's partial folder in atomic mode, else -1; open as long as the
  // FS lives, so that an upload closed after the FS still finds it.
  const int stage_;
  dev_t stage_dev_ = 0;  // the file system stage_ is on
  const Perms perms_;
  const base::Logger log_;
  std::atomic<int64_t> max_size_{0};
  std::shared_ptr<Meter> meter_;
  std::atomic<int32_t> open_{0};
  std::shared_ptr<rate::Flow> flow_;
  std::shared_ptr<Checker> checker_;
  // Checksums running on this FS; counts only when there is no flow_, which
  // otherwise counts them for the whole account.
  std::atomic<int> checksums_{0};
  // Storage quota; usage_ is null when no quota applies.
  std::shared_ptr<Usage> usage_;
  Quota quota_;
  std::string account_;
};

// A new FS on the home folder.
std::shared_ptr<FS> New(Home home, Perms perms, base::Logger log);

// One open file or folder. Positions and counters are safe to use from many
// threads; ReadAt/WriteAt never move the position, so requests may overlap.
class File : public std::enable_shared_from_this<File> {
  struct Token {};  // private: only FS::OpenFile makes a File

 public:
  // Use FS::OpenFile(); public only for std::make_shared (outside code
  // can't name the tag).
  File(Token, std::shared_ptr<FS> fs, int fd, std::string name);
  // Closes the file if Close was never called.
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads at the position and moves it; 0 at the end.
  base::Result<std::size_t> Read(std::span<char> buf);
  // Reads at `offset` (one read; short only at the end of the file).
  base::Result<std::size_t> ReadAt(std::span<char> buf, int64_t offset);
  // ReadAt that is neither counted nor charged: for reads whose cost the
  // caller accounts for itself (a checksum, see checksum.h).
  base::Result<std::size_t> PeekAt(std::span<char> buf, int64_t offset);
  // Logs "checksum" for `bytes` bytes of this file hashed with `algorithm`.
  void LogChecksum(std::string_view algorithm, int64_t bytes) const;
  // Writes all of `data` at the position (at the end for append) and moves it.
  base::Result<std::size_t> Write(std::string_view data);
  base::Result<std::size_t> WriteString(std::string_view s) { return Write(s); }
  // Writes all of `data` at `offset`; not for files opened with O_APPEND.
  base::Result<std::size_t> WriteAt(std::string_view data, int64_t offset);
  // Moves the position (SEEK_SET, SEEK_CUR, SEEK_END); a folder rewinds.
  base::Result<int64_t> Seek(int64_t offset, int whence);
  base::Status Truncate(int64_t size);
  // Forces written data to disk.
  base::Status Sync();
  base::Result<FileInfo> Stat();
  // The next `count` entries of a folder in the folder's own order (all the
  // rest when count <= 0); empty at the end.
  base::Result<std::vector<FileInfo>> Readdir(int count);
  // Sends up to `count` bytes from `offset` straight to the descriptor
  // `out_fd` (a socket) with sendfile(2), counted as read. A non-blocking
  // socket that is full gives an error whose base::ErrnoOf is EAGAIN.
  base::Result<std::size_t> SendTo(int out_fd, int64_t offset, std::size_t count);
  // Whether WriteFrom works: a regular file that is not appended to.
  bool CanWriteFrom() const { return !dir_ && !appending_; }
  // Writes the `count` bytes waiting in the pipe `pipe_fd` at the position
  // and moves it, with splice(2): the same rules and counting as Write. A
  // pipe that holds fewer bytes fails with EIO. What a refused or failed
  // write leaves in the pipe is the caller's to discard.
  base::Result<std::size_t> WriteFrom(int pipe_fd, std::size_t count);
  // The client path this file was opened by.
  const std::string& Name() const { return name_; }
  bool IsDir() const { return dir_; }
  // Records why a transfer on this file ended abnormally; the close then
  // logs the failure. A later call replaces an earlier one.
  void TransferError(base::Status err);
  // Closes once and logs the transfer; every call returns the first result.
  // A refused upload (see Checker) fails with kErrUploadRejected and a
  // permission errno.
  base::Status Close();
  // Whether closing checks the upload first, which may take long: callers
  // on an event loop close such a file with CloseThen.
  bool ChecksOnClose() const { return staged_ && fs_->checker_ != nullptr; }
  // Close, on the checker's pool when the close checks the upload (then
  // `done` is called there), else here before returning.
  void CloseThen(std::function<void(base::Status)> done);

 private:
  friend class FS;
  friend class Checksum;
  friend base::Result<std::unique_ptr<Checksum>> StartChecksum(std::shared_ptr<File>,
                                                               base::HashAlgorithm, int64_t,
                                                               int64_t, uint64_t);

  // The data region at or after `offset`: [first, second). A file without
  // data after `offset` gives {size, size}; a file system that can't tell
  // holes gives {offset, INT64_MAX}.
  base::Result<std::pair<int64_t, int64_t>> DataRegion(int64_t offset);
  // The file's size and the bytes it has allocated on disk.
  base::Result<std::pair<int64_t, int64_t>> SizeAndAllocated();
  // The upload-limit test for writing `len` bytes at `pos`.
  base::Status Fits(int64_t pos, std::size_t len);
  // Write and WriteFrom: `len` bytes from `data`, or from the pipe
  // `pipe_fd` when that is not -1.
  base::Result<std::size_t> WriteNext(std::string_view data, int pipe_fd, std::size_t len);
  // Writes all `len` bytes at offset (or appends); returns the count written
  // and the error that stopped it, if any.
  std::pair<std::size_t, int> WriteOut(std::string_view data, int pipe_fd, std::size_t len,
                                       int64_t offset) VZ_REQUIRES_SHARED(fd_mu_);
  void CountRead(int64_t n);
  void CountWritten(int64_t n);
  // Quota, with io_ held: counts the file grown to `end` bytes, or refuses
  // (op names the refused operation).
  base::Status Grow(std::string_view op, int64_t end);
  // Quota: after a failed write, counts the size the file really has.
  void Remeasure() VZ_REQUIRES_SHARED(fd_mu_);
  // Logs the first quota refusal of this file; returns `s`.
  base::Status Refused(base::Status s);
  base::Status DoClose();
  // With the descriptor lock held: the checker's verdict on the upload.
  Checker::Verdict Check() VZ_REQUIRES(fd_mu_);

  const std::shared_ptr<FS> fs_;
  const std::string name_;
  std::string local_;  // resolved path; set for files opened for writing
  bool dir_ = false;
  bool writing_ = false;
  bool fresh_ = false;
  bool appending_ = false;
  bool checksum_ = false;  // opened by OpenForChecksum: no session traffic, no transfer
  int64_t floor_ = 0;
  // Atomic mode: the upload is written aside and published at a clean close.
  bool staged_ = false;
  // Staged beside its target (a home on another file system than the root):
  // always unnamed until published.
  bool stage_in_parent_ = false;
  // The folder the target is in (none: the home itself) and its name there.
  // Closed by the close.
  int parent_fd_ = -1;
  std::string leaf_;
  // The staged file's name in the partial folder; empty while it has none.
  std::string stage_name_;
  // A copy of the existing file (dev, ino) that the upload writes into.
  bool copy_ = false;
  // An open that failed after the File was made: its close logs nothing and
  // leaves the open-file slot to the opener.
  bool quiet_ = false;
  dev_t origin_dev_ = 0;
  ino_t origin_ino_ = 0;

  mutable base::SharedMutex fd_mu_;  // shared for I/O, exclusive to close
  int fd_ VZ_GUARDED_BY(fd_mu_);

  base::Mutex pos_mu_;  // also serializes sequential writes and listing
  int64_t pos_ VZ_GUARDED_BY(pos_mu_) = 0;
  std::unique_ptr<internal::DirReader> dir_reader_ VZ_GUARDED_BY(pos_mu_);

  std::atomic<bool> changed_{false};  // written to or resized
  std::atomic<bool> too_large_{false};
  std::atomic<bool> over_quota_{false};
  std::atomic<bool> quota_logged_{false};
  // Quota: the file's record in the home's usage, shared with every other
  // open of it; set before the File is shared. io_ is the record's lock (a
  // lock of this File's own for anything but a regular file).
  Usage::FileRef ref_;
  std::shared_ptr<base::SharedMutex> io_;
  std::atomic<int64_t> read_{0};
  std::atomic<int64_t> written_{0};
  // Set before the file is shared when a meter watches it; then only its
  // byte count changes.
  std::shared_ptr<Transfer> transfer_;
  base::Mutex failed_mu_;
  base::Status failed_ VZ_GUARDED_BY(failed_mu_);

  // The once-guard of Close: the first caller closes and logs while later
  // callers wait for its result. (std::call_once would cost a futex wake on
  // every close.)
  base::Mutex close_mu_;
  bool closed_ VZ_GUARDED_BY(close_mu_) = false;
  base::Status close_err_ VZ_GUARDED_BY(close_mu_);
};

}  // namespace varuzozor::vfs
