#include "vfs/usage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "vfs/confined.h"
#include "vfs/internal.h"

namespace varuzozor::vfs {

namespace {

constexpr std::size_t kDirBuf = 32 * 1024;
// Folders above the one being read keep their descriptors this far up; above
// that the walk climbs back through "..", checked against the folder it
// left, so any depth is walked with a bounded number of descriptors.
constexpr std::size_t kHeldLevels = 32;
// A scan that found folders moved under it starts again this many times.
constexpr int kScanAttempts = 3;

base::SysTime Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

struct Level {
  internal::UniqueFd fd;  // closed for levels above the held ones
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> subdirs;  // not walked yet
};

// Reads every entry of the folder at `lvl`, counting its files and keeping
// its subfolders for later, so that no listing stays open while the walk
// goes down.
int ReadLevel(Level& lvl, char* buf, Tally& out) {
  const int dirfd = lvl.fd.get();
  while (true) {
    long n = syscall(SYS_getdents64, dirfd, buf, kDirBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return 0;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      unsigned char type = d->d_type;
      if (type == DT_DIR) {
        lvl.subdirs.emplace_back(name);
        continue;
      }
      if (type != DT_REG && type != DT_UNKNOWN) continue;
      struct stat st;
      if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) continue;  // gone meanwhile
      if (S_ISREG(st.st_mode)) {
        out.bytes += st.st_size;
        ++out.files;
      } else if (S_ISDIR(st.st_mode)) {
        lvl.subdirs.emplace_back(name);
      }
    }
  }
}

int OpenLevel(int fd, Level& lvl) {
  lvl.fd = internal::UniqueFd(fd);
  struct stat st;
  if (fstat(fd, &st) < 0) return -errno;
  lvl.dev = st.st_dev;
  lvl.ino = st.st_ino;
  return 0;
}

// Depth first, with an explicit stack rather than recursion: a home may
// hold folders nested far deeper than any fixed limit.
int Walk(int dirfd, char* buf, Tally& out) {
  int fd = internal::OpenBeneath(dirfd, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fd;
  std::vector<Level> stack(1);
  int rc = OpenLevel(fd, stack.back());
  if (rc == 0) rc = ReadLevel(stack.back(), buf, out);
  while (rc == 0 && !stack.empty()) {
    Level& top = stack.back();
    if (top.subdirs.empty()) {
      if (stack.size() >= 2) {
        Level& up = stack[stack.size() - 2];
        if (!up.fd.valid()) {
          int pfd = openat(top.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (pfd < 0) return -errno;
          internal::UniqueFd parent(pfd);
          struct stat st;
          if (fstat(pfd, &st) < 0) return -errno;
          // Moved meanwhile: ".." is some other folder now.
          if (st.st_dev != up.dev || st.st_ino != up.ino) return -ESTALE;
          up.fd = std::move(parent);
        }
      }
      stack.pop_back();
      continue;
    }
    std::string name = std::move(top.subdirs.back());
    top.subdirs.pop_back();
    // One element, no link followed: the walk can't leave the folder.
    fd = openat(top.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;  // gone or replaced
      return -errno;
    }
    stack.emplace_back();
    rc = OpenLevel(fd, stack.back());
    if (rc < 0) break;
    out.bytes += kFolderBytes;
    ++out.files;
    if (stack.size() > kHeldLevels + 1) stack[stack.size() - kHeldLevels - 2].fd.Reset();
    rc = ReadLevel(stack.back(), buf, out);
  }
  return rc;
}

}  // namespace

base::Result<Tally> ScanTree(int dirfd) {
  auto buf = std::make_unique<char[]>(kDirBuf);
  int rc = 0;
  for (int attempt = 0; attempt < kScanAttempts; ++attempt) {
    Tally out;
    rc = Walk(dirfd, buf.get(), out);
    if (rc == 0) return out;
    if (rc != -ESTALE) break;
  }
  return internal::PathErrno("scan", "/", -rc);
}

namespace {

bool Passes(int64_t now, int64_t add, int64_t quota) {
  return add > 0 && quota > 0 && now + add > quota;
}

}  // namespace

void Usage::AddLocked(int64_t bytes, int64_t files) {
  now_.bytes += bytes;
  now_.files += files;
  if (scanning_ > 0) {
    during_.bytes += bytes;
    during_.files += files;
  }
}

bool Usage::TryAdd(int64_t bytes, int64_t files, const Quota& quota) {
  base::MutexLock lock(mu_);
  if (Passes(now_.bytes, bytes, quota.bytes) || Passes(now_.files, files, quota.files)) {
    return false;
  }
  AddLocked(bytes, files);
  return true;
}

void Usage::Add(int64_t bytes, int64_t files) {
  base::MutexLock lock(mu_);
  AddLocked(bytes, files);
}

int Usage::Track(int fd, FileRef& out) {
  out = FileRef{};
  struct stat st;
  if (fstat(fd, &st) < 0) return -errno;
  if (!S_ISREG(st.st_mode)) return 0;
  // Locked before the record is published (and before mu_, the order every
  // write takes them in), so an open that joins meanwhile waits in its first
  // write until the size is known. Nobody else has it yet: this never waits.
  auto fresh = std::make_shared<base::SharedMutex>();
  fresh->Lock();
  bool joined = false;
  {
    base::MutexLock lock(mu_);
    auto it = by_inode_.find({st.st_dev, st.st_ino});
    if (it != by_inode_.end()) {
      Tracked& t = files_[it->second];
      ++t.refs;
      out = FileRef{it->second, t.io};
      joined = true;
    } else {
      const uint64_t id = next_id_++;
      Tracked& t = files_[id];
      t.refs = 1;
      t.dev = st.st_dev;
      t.ino = st.st_ino;
      t.io = fresh;
      by_inode_.emplace(std::pair{st.st_dev, st.st_ino}, id);
      out = FileRef{id, fresh};
    }
  }
  int rc = 0;
  if (!joined) {
    // Measured only now that every other size change of the file goes
    // through this record: the size the first fstat saw may have changed.
    rc = fstat(fd, &st) < 0 ? -errno : 0;
    base::MutexLock lock(mu_);
    files_[out.id].size = rc == 0 ? st.st_size : 0;
  }
  fresh->Unlock();
  if (rc < 0) {
    Untrack(out);
    out = FileRef{};
  }
  return rc;
}

void Usage::Untrack(const FileRef& f) {
  if (!f.tracked()) return;
  base::MutexLock lock(mu_);
  auto it = files_.find(f.id);
  if (it == files_.end() || --it->second.refs > 0) return;
  if (it->second.linked) {
    by_inode_.erase({it->second.dev, it->second.ino});
  } else {
    AddLocked(-it->second.size, 0);
  }
  files_.erase(it);
}

bool Usage::Grow(const FileRef& f, int64_t end, const Quota& quota) {
  base::MutexLock lock(mu_);
  Tracked& t = files_[f.id];
  if (end <= t.size) return true;
  if (Passes(now_.bytes, end - t.size, quota.bytes)) return false;
  AddLocked(end - t.size, 0);
  t.size = end;
  return true;
}

void Usage::Resized(const FileRef& f, int64_t size) {
  base::MutexLock lock(mu_);
  Tracked& t = files_[f.id];
  AddLocked(size - t.size, 0);
  t.size = size;
}

int64_t Usage::Counted(const FileRef& f) const {
  base::MutexLock lock(mu_);
  auto it = files_.find(f.id);
  return it == files_.end() ? 0 : it->second.size;
}

void Usage::Unlinked(const struct stat& st) {
  base::MutexLock lock(mu_);
  auto it = st.st_nlink <= 1 ? by_inode_.find({st.st_dev, st.st_ino}) : by_inode_.end();
  if (it == by_inode_.end()) {
    AddLocked(-st.st_size, -1);
    return;
  }
  // Still open: writes go on into space that stays taken until the last
  // close, so the bytes stay counted until then.
  files_[it->second].linked = false;
  by_inode_.erase(it);
  AddLocked(0, -1);
}

Usage::Snapshot Usage::Get() const {
  base::MutexLock lock(mu_);
  Snapshot s;
  // A count that went below zero (a file removed that was made before the
  // count was right) shows as nothing until the next scan.
  s.bytes = now_.bytes < 0 ? 0 : now_.bytes;
  s.files = now_.files < 0 ? 0 : now_.files;
  s.scanning = scanning_ > 0;
  s.scanned = scanned_;
  s.scan_error = scan_error_;
  return s;
}

void Usage::BeginScan() {
  base::MutexLock lock(mu_);
  if (scanning_++ > 0) return;
  during_ = Tally{};
  // Files removed but still open take space that no scan can see; what
  // they do from now on is counted in during_.
  unseen_bytes_ = 0;
  for (const auto& [id, t] : files_) {
    if (!t.linked) unseen_bytes_ += t.size;
  }
}

void Usage::EndScan(const Tally& found, base::SysTime at) {
  base::MutexLock lock(mu_);
  now_.bytes = found.bytes + during_.bytes + unseen_bytes_;
  now_.files = found.files + during_.files;
  if (--scanning_ == 0) during_ = Tally{};
  scanned_ = at;
  scan_error_.clear();
}

void Usage::AbortScan(std::string error) {
  base::MutexLock lock(mu_);
  if (--scanning_ == 0) during_ = Tally{};
  if (!error.empty()) scan_error_ = std::move(error);
}

UsageBook::~UsageBook() {
  std::thread worker;
  {
    base::MutexLock lock(mu_);
    stop_ = true;
    queue_.clear();
    worker = std::move(worker_);
  }
  cv_.notify_all();
  if (worker.joinable()) worker.join();
}

std::string UsageBook::Key(const std::string& root, const std::string& home) {
  std::string key = root;
  key.push_back('\0');
  key.append(home);
  return key;
}

std::shared_ptr<Usage> UsageBook::For(const std::string& root, const std::string& home) {
  base::MutexLock lock(mu_);
  auto& slot = homes_[Key(root, home)];
  if (!slot) slot = std::make_shared<Usage>();
  return slot;
}

std::shared_ptr<Usage> UsageBook::Find(const std::string& root, const std::string& home) const {
  base::MutexLock lock(mu_);
  auto it = homes_.find(Key(root, home));
  return it == homes_.end() ? nullptr : it->second;
}

void UsageBook::Scan(const std::string& root, const std::vector<std::string>& homes) {
  {
    base::MutexLock lock(mu_);
    if (stop_) return;
    for (const std::string& home : homes) {
      bool queued = false;
      for (const Job& j : queue_) queued = queued || (j.root == root && j.home == home);
      if (!queued) queue_.push_back(Job{root, home});
    }
    if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
  }
  cv_.notify_all();
}

void UsageBook::WaitIdle() {
  base::MutexLock lock(mu_);
  cv_.wait(mu_, [this]() VZ_REQUIRES(mu_) { return stop_ || (queue_.empty() && !busy_); });
}

void UsageBook::Run() {
  while (true) {
    Job job;
    {
      base::MutexLock lock(mu_);
      busy_ = false;
      cv_.notify_all();
      cv_.wait(mu_, [this]() VZ_REQUIRES(mu_) { return stop_ || !queue_.empty(); });
      if (stop_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    // A failed scan keeps the running count, says so, and the next scan
    // tries again.
    (void)ScanNow(job.root, job.home);
  }
}

base::Status UsageBook::ScanNow(const std::string& root, const std::string& home) {
  std::shared_ptr<Usage> usage = For(root, home);
  usage->BeginScan();
  base::Status s = ScanInto(*usage, root, home);
  if (!s.ok()) {
    usage->AbortScan(s.message());
    log_.Warn("usage_scan_failed", {{"home", home}, {"error", s.message()}});
  }
  return s;
}

// Ends the scan begun on `usage` when it succeeds.
base::Status UsageBook::ScanInto(Usage& usage, const std::string& root, const std::string& home) {
  // The root comes from the configuration, not from a client.
  int rfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return internal::PathErrno("open", root, errno);
  internal::UniqueFd root_fd(rfd);
  int hfd = internal::OpenBeneath(rfd, home.c_str(), O_PATH | O_DIRECTORY);
  if (hfd == -ENOENT) {
    usage.EndScan(Tally{}, Now());
    return base::OkStatus();
  }
  if (hfd < 0) return internal::ResolveError("open", home, hfd);
  internal::UniqueFd home_fd(hfd);
  auto found = ScanTree(hfd);
  if (!found.ok()) return found.status();
  usage.EndScan(*found, Now());
  return base::OkStatus();
}

}  // namespace varuzozor::vfs
