#include "logbuf/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logbuf/format.h"

namespace varuzozor::logbuf::internal {

namespace {

constexpr std::string_view kPrefix = "events-";
constexpr std::string_view kSuffix = ".jsonl";
constexpr std::size_t kFlushAt = 64 << 10;  // queued bytes that force a write
constexpr std::string_view kWarning = "tarnwick: the activity log could not be written: ";

std::string Join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

base::SysTime MTime(const struct stat& st) {
  return base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

enum class LockResult { kLocked, kBusy, kUnsupported };

// Takes an exclusive lock on the whole file without waiting. Locks belong to
// the open file description, so they also hold between two buffers of one
// process and are released when the descriptor is closed or the process ends.
LockResult TryLock(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return LockResult::kLocked;
  if (errno == EAGAIN || errno == EACCES) return LockResult::kBusy;
  // No locking on this file system (ENOLCK, EINVAL): behave as a lone node.
  return LockResult::kUnsupported;
}

// Whether `fd` is still the file linked at `path`.
bool StillLinked(int fd, const std::string& path) {
  struct stat a, b;
  if (::fstat(fd, &a) != 0 || a.st_nlink == 0) return false;
  if (::lstat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes an event file unless another writer holds it. Returns false only
// when the file is in use and must be kept.
bool RemoveUnlessInUse(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    // Without opening it we cannot see the writer's lock: leave it alone.
    return false;
  }
  LockResult lock = TryLock(fd);
  bool removable = lock != LockResult::kBusy && StillLinked(fd, path);
  if (removable) ::unlink(path.c_str());  // removal failures are ignored
  ::close(fd);
  return removable;
}

base::Status TooLong(const std::string& path) {
  return base::Error("read " + path + ": line longer than " + std::to_string(kMaxLineBytes) +
                     " bytes");
}

}  // namespace

std::string SegmentName(uint64_t number) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "events-%08llu.jsonl", static_cast<unsigned long long>(number));
  return buf;
}

uint64_t SegmentNumber(std::string_view name) {
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return 0;
  }
  std::string_view mid = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  uint64_t n = 0;
  std::size_t i = 0;
  for (; i < mid.size() && mid[i] >= '0' && mid[i] <= '9'; ++i) {
    uint64_t d = static_cast<uint64_t>(mid[i] - '0');
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  if (i == 0) return 0;
  // File 0 is never written, but a file of that name still is an event file.
  return n == 0 ? UINT64_MAX : n;
}

base::Result<Listing> ListSegments(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::ErrnoError("open " + dir, errno);
  Listing listing;
  std::vector<std::pair<std::string, uint64_t>> found;
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    uint64_t number = SegmentNumber(name);
    if (number == 0) continue;
    std::string path = Join(dir, name);
    bool regular = de->d_type == DT_REG;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular) continue;
    if (number == UINT64_MAX) number = 0;
    listing.files.push_back(Segment{std::move(path), number});
    listing.highest = std::max(listing.highest, number);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::ErrnoError("read " + dir, err);
  std::sort(listing.files.begin(), listing.files.end(),
            [](const Segment& a, const Segment& b) { return a.path < b.path; });
  return listing;
}

base::Status ReadSegment(const std::string& path, const std::function<base::Status(Entry&&)>& fn,
                         bool* vanished) {
  if (vanished != nullptr) *vanished = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (vanished != nullptr) *vanished = errno == ENOENT;
    return base::ErrnoError("open " + path, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  auto deliver = [&](std::string_view line) -> base::Status {
    if (line.empty()) return base::OkStatus();
    base::Result<Entry> e = ParseEntry(line);
    if (!e.ok() || e->event.empty()) return base::OkStatus();  // damaged: skip
    return fn(std::move(*e));
  };

  std::string buf;
  std::size_t start = 0;  // first byte of the line being collected
  std::size_t scanned = 0;
  char chunk[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      std::size_t nl = buf.find('\n', scanned);
      if (nl == std::string::npos) {
        scanned = buf.size();
        break;
      }
      if (nl - start > kMaxLineBytes) return TooLong(path);
      VZ_RETURN_IF_ERROR(deliver(std::string_view(buf).substr(start, nl - start)));
      start = nl + 1;
      scanned = start;
    }
    if (buf.size() - start > kMaxLineBytes) return TooLong(path);
    buf.erase(0, start);
    scanned -= start;
    start = 0;
  }
  // A last line without its line feed: a write that was cut short decodes as
  // damaged and is skipped like any other.
  return deliver(std::string_view(buf).substr(start));
}

base::Status MakeFolder(const std::string& dir) {
  if (dir.empty()) return base::Error("empty folder name");
  std::string path;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    path = dir.substr(0, slash);
    pos = slash + 1;
    if (path.empty() || path == "." || path == "..") continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::ErrnoError("mkdir " + path, errno);
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return base::ErrnoError("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::ErrnoError("mkdir " + dir, ENOTDIR);
  return base::OkStatus();
}

Store::Store(StoreSettings settings, Clock clock, Warn warn)
    : settings_(std::move(settings)), clock_(std::move(clock)), warn_(std::move(warn)) {
  pending_.reserve(kFlushAt + 4096);
}

Store::~Store() {
  if (fd_ >= 0) (void)Close();
}

base::Result<std::unique_ptr<Store>> Store::Open(StoreSettings settings, uint64_t highest,
                                                 Clock clock, Warn warn) {
  std::unique_ptr<Store> s(new Store(std::move(settings), std::move(clock), std::move(warn)));
  s->seq_ = highest;
  VZ_RETURN_IF_ERROR(s->Rotate(s->clock_.mono()));
  return s;
}

void Store::SetLimits(std::chrono::nanoseconds max_age, int64_t max_bytes) {
  settings_.max_age = max_age;
  settings_.max_bytes = max_bytes;
}

base::Status Store::Rotate(MonoTime now, bool gone) {
  int fd = -1;
  uint64_t number = seq_;
  base::Result<Listing> listing = ListSegments(settings_.dir);
  if (!listing.ok()) {
    // The folder was removed or moved away while we ran: make it again.
    VZ_RETURN_IF_ERROR(MakeFolder(settings_.dir));
    listing = ListSegments(settings_.dir);
  }
  // Other nodes may have numbered files in the same folder meanwhile; going on
  // after the highest keeps name order close to time order for every reader.
  if (listing.ok()) number = std::max(number, listing->highest);
  std::string path;
  // Another node may create or prune files at any moment: take a number
  // nobody has used yet and make sure the file is ours.
  for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
    ++number;
    path = Join(settings_.dir, SegmentName(number));
    // Readable too: lines that reached the file after it was unlinked are
    // read back from it for the next one.
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::ErrnoError("open " + path, errno);
    }
    if (TryLock(fd) == LockResult::kBusy || !StillLinked(fd, path)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return base::ErrnoError("open " + path, EEXIST);

  bool only_refusals = true;
  if (gone) {
    // What reached the unlinked file since it was last seen linked is written
    // again to the new one, ahead of what is queued.
    std::string lost;
    if (fd_ >= 0 && !broken_line_ && flushed_ > linked_size_) {
      lost.resize(flushed_ - linked_size_);
      ssize_t n = ::pread(fd_, lost.data(), lost.size(), static_cast<off_t>(linked_size_));
      lost.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    pending_.insert(0, lost);
    only_refusals = only_refusals_;
  } else {
    Flush();  // what was queued belongs to the old file
    if (fd_ >= 0 && size_ > 0 && only_refusals_) refusal_files_.insert(path_);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = std::move(path);
  seq_ = number;
  size_ = pending_.size();
  flushed_ = 0;
  broken_line_ = false;
  only_refusals_ = only_refusals;
  started_ = now;
  link_checked_ = now;
  linked_size_ = 0;
  PruneAt(now);
  return base::OkStatus();
}

void Store::Write(uint64_t id, std::string_view after_id, bool refusal) {
  const MonoTime now = clock_.mono();
  bool gone = false;
  if (now - link_checked_ >= kCheckLinkEvery) {
    link_checked_ = now;
    if (StillLinked(fd_, path_)) {
      linked_size_ = flushed_;
    } else {
      gone = true;
    }
  }
  if (gone || size_ >= kMaxFileBytes || now - started_ >= kMaxFileAge) {
    // The entry stays in memory only until a new file opens.
    if (now < retry_rotate_) return;
    if (base::Status s = Rotate(now, gone); !s.ok()) {
      retry_rotate_ = now + kRetryRotateEvery;
      Report(s, now);
      return;
    }
  } else if (now - last_prune_ >= kPruneEvery) {
    PruneAt(now);
  }
  std::size_t before = pending_.size();
  pending_.append("{\"id\":");
  AppendUint(pending_, id);
  pending_.append(after_id);
  pending_.push_back('\n');
  size_ += pending_.size() - before;
  if (!refusal) only_refusals_ = false;
  if (pending_.size() >= kFlushAt) Flush();
}

void Store::Flush() {
  if (pending_.empty()) return;
  base::Status s = FlushPending();
  if (!s.ok()) Report(s, clock_.mono());
}

base::Status Store::FlushPending() {
  if (pending_.empty() || fd_ < 0) {
    pending_.clear();
    return base::OkStatus();
  }
  if (broken_line_) {
    // End the partial line that a failed write left, so that only it is lost.
    pending_.insert(pending_.begin(), '\n');
  }
  std::size_t written = 0;
  int err = 0;
  while (written < pending_.size()) {
    ssize_t n = ::write(fd_, pending_.data() + written, pending_.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  pending_.clear();
  if (pending_.capacity() > 4 * kFlushAt) {
    std::string().swap(pending_);
    pending_.reserve(kFlushAt + 4096);
  }
  if (err == 0) {
    if (broken_line_) {
      struct stat st;
      flushed_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : flushed_ + written;
      broken_line_ = false;
    } else {
      flushed_ += written;
    }
    size_ = flushed_;
    return base::OkStatus();
  }
  // Cut the file back to whole lines: it is ours alone while we hold its lock.
  if (written > 0 || broken_line_) {
    broken_line_ = ::ftruncate(fd_, static_cast<off_t>(flushed_)) != 0;
  }
  size_ = flushed_;
  return base::ErrnoError("write " + path_, err);
}

void Store::Prune() { PruneAt(clock_.mono()); }

void Store::PruneAt(MonoTime now) {
  last_prune_ = now;
  base::Result<Listing> listing = ListSegments(settings_.dir);
  if (!listing.ok()) return;
  const base::SysTime wall = clock_.wall();
  struct Kept {
    const Segment* seg;
    uint64_t size;
    bool refusals;  // holds refusal records only
    bool removed;
  };
  std::vector<Kept> kept;
  uint64_t total = 0;
  for (const Segment& seg : listing->files) {
    struct stat st;
    if (::lstat(seg.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    bool current = seg.path == path_;
    if (current) size = std::max(size, size_);
    if (!current) {
      bool old = settings_.max_age.count() > 0 && wall - MTime(st) > settings_.max_age;
      if ((size == 0 || old) && RemoveUnlessInUse(seg.path)) continue;
    }
    kept.push_back(Kept{&seg, size, !current && refusal_files_.contains(seg.path), false});
    total += size;
  }
  if (settings_.max_bytes > 0) {
    const uint64_t limit = static_cast<uint64_t>(settings_.max_bytes);
    // Files of nothing but refusals go first, oldest first, so that a flood of
    // them never pushes out the sign-ins and transfers before it.
    for (Kept& k : kept) {
      if (total <= limit) break;
      if (k.refusals && RemoveUnlessInUse(k.seg->path)) {
        k.removed = true;
        total -= k.size;
      }
    }
    for (Kept& k : kept) {
      if (total <= limit || k.seg->path == path_) break;
      if (k.removed) continue;
      // A file another node still writes is skipped; the next older one goes.
      if (RemoveUnlessInUse(k.seg->path)) {
        k.removed = true;
        total -= k.size;
      }
    }
  }
  // Forget files that are gone, whoever removed them.
  std::set<std::string> still;
  for (const Kept& k : kept) {
    if (k.refusals && !k.removed) still.insert(k.seg->path);
  }
  refusal_files_.swap(still);
}

base::Status Store::Close() {
  base::Status s = FlushPending();
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && s.ok()) s = base::ErrnoError("close " + path_, errno);
    fd_ = -1;
  }
  return s;
}

void Store::Report(const base::Status& error, MonoTime now) {
  if (reported_ && now - last_err_ < kWarnEvery) return;
  reported_ = true;
  last_err_ = now;
  std::string line(kWarning);
  line.append(error.message());
  line.push_back('\n');
  if (warn_) warn_(line);
}

}  // namespace varuzozor::logbuf::internal
