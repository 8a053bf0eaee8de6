#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "vfs/confined.h"
#include "vfs/internal.h"
#include "vfs/path.h"
#include "vfs/vfs.h"

namespace varuzozor::vfs {

using internal::OpenBeneath;
using internal::OpenParent;
using internal::Parent;
using internal::PathErrno;
using internal::PathSentinel;
using internal::ResolveError;
using internal::UniqueFd;

namespace {

int Errno(int rc) { return rc < 0 ? -errno : 0; }

struct timespec ToTimespec(base::SysTime t) {
  auto ns = t.time_since_epoch().count();
  auto sec = ns / 1'000'000'000;
  auto rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  return {static_cast<time_t>(sec), static_cast<long>(rem)};
}

// Flags for opening a file: never blocks on a FIFO, never takes a terminal.
constexpr int kOpenExtra = O_NONBLOCK | O_NOCTTY;

}  // namespace

struct FS::ReadOpen {
  UniqueFd fd;
  bool dir;
};

bool IsPermission(const base::Status& s) {
  int e = base::ErrnoOf(s);
  return e == EACCES || e == EPERM;
}

bool IsNotExist(const base::Status& s) { return base::ErrnoOf(s) == ENOENT; }

Home::Home(Home&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), stage_fd_(std::exchange(o.stage_fd_, -1)) {}

Home& Home::operator=(Home&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    if (stage_fd_ >= 0) ::close(stage_fd_);
    fd_ = std::exchange(o.fd_, -1);
    stage_fd_ = std::exchange(o.stage_fd_, -1);
  }
  return *this;
}

Home::~Home() {
  if (fd_ >= 0) ::close(fd_);
  if (stage_fd_ >= 0) ::close(stage_fd_);
}

base::Result<Home> OpenHome(const std::string& root, const std::string& home,
                            UploadMode mode) {
  // The root comes from the configuration, not from a client.
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathErrno("open", root, errno);
  UniqueFd root_fd(fd);
  int rc = internal::ProbeOpenat2(fd);
  if (rc == -ENOSYS || rc == -EPERM) {
    // Anything weaker than openat2 could be led out by a link; serve nothing.
    return base::Error(kErrNoConfinement, std::string(kErrNoConfinement.message()) + ": " +
                                              PathErrno("openat2", root, -rc).message());
  }
  if (rc < 0) return PathErrno("open", root, -rc);
  UniqueFd stage;
  if (mode == UploadMode::kAtomic) {
    int sfd = internal::OpenStageDir(fd);
    if (sfd < 0) return PathErrno("open", root + "/" + kPartialDir, -sfd);
    stage = UniqueFd(sfd);
  }
  Home out;
  if (home == ".") {
    out = Home(root_fd.Release());
  } else {
    rc = internal::MkdirAllBeneath(fd, home, 0755);
    if (rc < 0) return ResolveError("mkdir", home, rc);
    int home_fd = OpenBeneath(fd, home.c_str(), O_PATH | O_DIRECTORY);
    if (home_fd < 0) return ResolveError("open", home, home_fd);
    out = Home(home_fd);
  }
  out.stage_fd_ = stage.Release();
  return out;
}

std::shared_ptr<FS> New(Home home, Perms perms, base::Logger log) {
  return std::make_shared<FS>(FS::Token{}, std::move(home), perms, std::move(log));
}

FS::FS(Token, Home home, Perms perms, base::Logger log)
    : root_(std::exchange(home.fd_, -1)),
      stage_(std::exchange(home.stage_fd_, -1)),
      perms_(perms),
      log_(std::move(log)) {
  struct stat st;
  if (stage_ >= 0 && fstat(stage_, &st) == 0) stage_dev_ = st.st_dev;
}

FS::~FS() {
  base::WriterLock lock(root_mu_);
  if (root_ >= 0) ::close(root_);
  if (stage_ >= 0) ::close(stage_);
}

void FS::SetQuota(std::shared_ptr<Usage> usage, Quota quota, std::string account) {
  usage_ = std::move(usage);
  quota_ = quota;
  account_ = std::move(account);
}

base::Status FS::OverQuota(std::string_view op, std::string_view name, bool files) const {
  Usage::Snapshot now = usage_->Get();
  log_.Warn("quota_exceeded", {{"account", account_},
                               {"path", name},
                               {"usage", files ? now.files : now.bytes},
                               {"quota", files ? quota_.files : quota_.bytes},
                               {"unit", files ? "files" : "bytes"}});
  return PathSentinel(op, name, kErrQuotaExceeded);
}

base::Status FS::Close() {
  base::WriterLock lock(root_mu_);
  if (root_ < 0) return base::OkStatus();
  int rc = ::close(std::exchange(root_, -1));
  return rc < 0 ? PathErrno("close", "/", errno) : base::OkStatus();
}

base::Status FS::Deny(std::string_view op, std::string_view name) const {
  log_.Warn("denied", {{"op", op}, {"path", name}});
  return PathErrno(op, name, EACCES);
}

base::Result<std::string> FS::Resolve(std::string_view op, std::string_view name) {
  std::optional<std::string> local = LocalPath(name);
  if (!local) return Deny(op, name);
  return std::move(*local);
}

base::Result<FileInfo> FS::StatLocal(std::string_view op, std::string_view name, bool follow) {
  VZ_ASSIGN_OR_RETURN(std::string local, Resolve(op, name));
  struct stat st;
  int rc = WithRoot([&](int root) {
    if (local == ".") return Errno(fstat(root, &st));
    if (local.find('/') == std::string::npos) {
      // A single element can't pass through a link on the way, so a plain
      // lookup in the home is confined; only a link at the end needs openat2.
      int rc = Errno(fstatat(root, local.c_str(), &st, AT_SYMLINK_NOFOLLOW));
      if (rc < 0 || !follow || !S_ISLNK(st.st_mode)) return rc;
    }
    int fd = OpenBeneath(root, local.c_str(), O_PATH | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return fd;
    UniqueFd f(fd);
    return Errno(fstat(fd, &st));
  });
  if (!perms_.Read && !perms_.List) {
    // Such an account may walk through folders but learns nothing else.
    if (rc < 0 || !S_ISDIR(st.st_mode)) return Deny(op, name);
  }
  if (rc < 0) return ResolveError(op, name, rc);
  return internal::InfoFromStat(std::string(internal::BaseName(local)), st);
}

base::Result<FileInfo> FS::Stat(std::string_view name) { return StatLocal("stat", name, true); }

base::Result<FileInfo> FS::Lstat(std::string_view name) { return StatLocal("lstat", name, false); }

base::Result<FS::ReadOpen> FS::OpenRead(std::string_view name, const std::string& local) {
  struct stat st;
  int rc = WithRoot([&](int root) {
    int fd = OpenBeneath(root, local.c_str(), O_RDONLY | kOpenExtra);
    if (fd < 0) return fd;
    if (fstat(fd, &st) < 0) {
      int err = errno;
      ::close(fd);
      return -err;
    }
    return fd;
  });
  if (rc < 0) {
    // Without Read or List not even "not found" is told.
    if (!perms_.Read && !perms_.List) return Deny("open", name);
    return ResolveError("open", name, rc);
  }
  ReadOpen out{UniqueFd(rc), S_ISDIR(st.st_mode)};
  if (out.dir ? !perms_.List : !perms_.Read) return Deny("open", name);
  return out;
}

base::Result<std::shared_ptr<File>> FS::OpenFile(std::string_view name, int flags, uint32_t mode) {
  VZ_ASSIGN_OR_RETURN(std::shared_ptr<File> file, OpenCounted(name, flags, mode));
  if (meter_ && !file->dir_) {
    auto t = std::make_shared<Transfer>();
    t->path = file->name_;
    t->upload = file->writing_;
    if (!t->upload) {
      base::ReaderLock fd_lock(file->fd_mu_);
      struct stat st;
      if (fstat(file->fd_, &st) == 0 && S_ISREG(st.st_mode)) t->size = st.st_size;
    }
    file->transfer_ = t;
    meter_->TransferBegan(std::move(t));
  }
  return file;
}

base::Result<std::shared_ptr<File>> FS::OpenCounted(std::string_view name, int flags,
                                                    uint32_t mode) {
  if (open_.fetch_add(1, std::memory_order_relaxed) + 1 > kMaxOpenFiles) {
    ReleaseSlot();
    return PathSentinel("open", name, kErrTooManyOpenFiles);
  }
  auto file = OpenSlotted(name, flags, mode);
  if (!file.ok()) ReleaseSlot();
  return file;
}

base::Result<std::shared_ptr<File>> FS::OpenForChecksum(std::string_view name) {
  // No transfer for the meter: a checksum moves nothing to the client.
  VZ_ASSIGN_OR_RETURN(std::shared_ptr<File> file, OpenCounted(name, O_RDONLY, 0));
  // Not shared yet: the flag is set before anyone else sees the file.
  file->checksum_ = true;
  auto info = file->Stat();
  if (!info.ok() || !info->IsRegular()) {
    (void)file->Close();
    // A FIFO or a device has no content to hash.
    if (info.ok()) return PathErrno("checksum", name, info->IsDir() ? EISDIR : EINVAL);
    return info.status();
  }
  return file;
}

base::Result<std::shared_ptr<File>> FS::OpenSlotted(std::string_view name, int flags,
                                                    uint32_t mode) {
  VZ_ASSIGN_OR_RETURN(std::string local, Resolve("open", name));
  const int access = flags & O_ACCMODE;
  const bool create = flags & O_CREAT;
  if (access == O_RDONLY && !(flags & (O_CREAT | O_TRUNC | O_APPEND))) {
    VZ_ASSIGN_OR_RETURN(ReadOpen r, OpenRead(name, local));
    auto file = std::make_shared<File>(File::Token{}, shared_from_this(), r.fd.Release(),
                                       std::string(name));
    file->dir_ = r.dir;
    file->local_ = std::move(local);
    return file;
  }

  if (!perms_.Write || (access == O_RDWR && !perms_.Read)) return Deny("open", name);
  bool trunc = flags & O_TRUNC;
  bool excl = create && (flags & O_EXCL);
  bool trunc_replaced = false;
  if (trunc && !perms_.Delete) {
    // Emptying a file destroys what was there; only a new file may be made.
    if (!create) return Deny("open", name);
    trunc = false;
    excl = true;
    trunc_replaced = true;
  }
  mode_t new_mode = mode & 0666;
  if (new_mode == 0) new_mode = 0644;
  if (stage_ >= 0) {
    return OpenStaged(name, std::move(local), flags, trunc, excl, trunc_replaced, new_mode);
  }
  // With a quota the file is emptied after opening, through its record, so
  // that the space it held is given back.
  const bool counted = usage_ != nullptr;
  const int base =
      access | (flags & O_APPEND) | (trunc && !counted ? O_TRUNC : 0) | kOpenExtra;
  bool created = false;
  int64_t size = 0;
  // Quota: a slot for the file this open may make; without one only an
  // existing file may be opened.
  bool slot = false;
  if (counted && create) slot = usage_->TryAdd(0, 1, quota_);
  int rc = WithRoot([&](int root) {
    const char* p = local.c_str();
    int fd;
    if (create && counted && !slot) {
      fd = excl ? -EDQUOT : OpenBeneath(root, p, base, 0);
      if (fd == -ENOENT) fd = -EDQUOT;
    } else if (create) {
      // Creating exclusively first tells for sure whether this open made the
      // file, which decides whether a failed upload may delete it.
      fd = OpenBeneath(root, p, base | O_CREAT | O_EXCL, new_mode);
      created = fd >= 0;
      if (fd == -EEXIST && !excl) {
        fd = OpenBeneath(root, p, base, 0);
        // Removed meanwhile, or a link inside the home to a missing file.
        if (fd == -ENOENT) fd = OpenBeneath(root, p, base | O_CREAT, new_mode);
      }
    } else {
      fd = OpenBeneath(root, p, base, 0);
    }
    if (fd < 0 || created || perms_.Delete) return fd;
    struct stat st;
    if (fstat(fd, &st) < 0) {
      int err = errno;
      ::close(fd);
      return -err;
    }
    size = st.st_size;
    return fd;
  });
  // The slot stays taken only by a file this open made.
  if (counted && slot && !created) usage_->Add(0, -1);
  if (rc == -EDQUOT) return OverQuota("open", name, true);
  if (rc == -EEXIST && trunc_replaced) return Deny("open", name);
  if (rc < 0) return ResolveError("open", name, rc);
  UniqueFd fd(rc);
  Usage::FileRef ref;
  if (counted) {
    int err = usage_->Track(fd.get(), ref);
    if (err == 0 && trunc && ref.tracked()) {
      base::WriterLock io(*ref.io);
      if (ftruncate(fd.get(), 0) < 0) {
        err = -errno;
      } else {
        usage_->Resized(ref, 0);
      }
    }
    if (err < 0) {
      usage_->Untrack(ref);
      if (created) {
        // Made by this open and never handed out: it goes again.
        struct stat st;
        if (fstat(fd.get(), &st) == 0) RemoveFresh(local, st);
      }
      return PathErrno("open", name, -err);
    }
  }
  auto file =
      std::make_shared<File>(File::Token{}, shared_from_this(), fd.Release(), std::string(name));
  file->writing_ = true;
  file->appending_ = flags & O_APPEND;
  file->fresh_ = trunc || excl || created;
  file->floor_ = size;
  file->local_ = std::move(local);
  if (counted) {
    file->io_ = ref.tracked() ? ref.io : std::make_shared<base::SharedMutex>();
    file->ref_ = std::move(ref);
  }
  return file;
}

base::Result<std::vector<FileInfo>> FS::ReadDir(std::string_view name) {
  // Listing holds a slot while it runs but never keeps one.
  if (open_.fetch_add(1, std::memory_order_relaxed) + 1 > kMaxOpenFiles) {
    ReleaseSlot();
    return PathSentinel("open", name, kErrTooManyOpenFiles);
  }
  struct SlotGuard {
    FS* fs;
    ~SlotGuard() { fs->ReleaseSlot(); }
  } guard{this};
  VZ_ASSIGN_OR_RETURN(std::string local, Resolve("open", name));
  VZ_ASSIGN_OR_RETURN(ReadOpen r, OpenRead(name, local));
  if (!r.dir) return PathErrno("readdir", name, ENOTDIR);
  std::vector<FileInfo> entries;
  internal::DirReader reader;
  int rc = reader.Read(r.fd.get(), 0, entries);
  if (rc < 0) return PathErrno("readdir", name, -rc);
  std::sort(entries.begin(), entries.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return entries;
}

base::Status FS::Mkdir(std::string_view name, uint32_t mode) {
  VZ_ASSIGN_OR_RETURN(std::string local, Resolve("mkdir", name));
  if (!perms_.Write) return Deny("mkdir", name);
  mode_t m = mode == 0 ? 0755 : (mode & 0777);
  // Quota: a folder is an entry and a block, counted before it is made.
  if (usage_ && !usage_->TryAdd(kFolderBytes, 1, quota_)) return OverFolderQuota(name);
  int rc = WithRoot([&](int root) {
    Parent p;
    int rc = OpenParent(root, local, p);
    return rc < 0 ? rc : Errno(mkdirat(p.fd, p.name, m));
  });
  if (rc < 0 && usage_) usage_->Add(-kFolderBytes, -1);
  if (rc < 0) return ResolveError("mkdir", name, rc);
  log_.Info("mkdir", {{"path", name}});
  return base::OkStatus();
}

base::Status FS::MkdirAll(std::string_view name, uint32_t mode) {
  VZ_ASSIGN_OR_RETURN(std::string local, Resolve("mkdir", name));
  if (!perms_.Write) return Deny("mkdir", name);
  mode_t m = mode == 0 ? 0755 : (mode & 0777);
  int rc = WithRoot(
      [&](int root) { return internal::MkdirAllBeneath(root, local, m, usage_.get(), &quota_); });
  if (rc == -EDQUOT) return OverFolderQuota(name);
  if (rc < 0) return ResolveError("mkdir", name, rc);
  log_.Info("mkdir", {{"path", name}});
  return base::OkStatus();
}

base::Status FS::OverFolderQuota(std::string_view name) const {
  const bool files = quota_.files > 0 && usage_->Get().files + 1 > quota_.files;
  return OverQuota("mkdir", name, files);
}

void FS::CountRemoved(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    usage_->Add(-kFolderBytes, -1);
  } else if (S_ISREG(st.st_mode)) {
    usage_->Unlinked(st);
  }
}

base::Status FS::RemoveWith(std::string_view name, bool all) {
  VZ_ASSIGN_OR_RETURN(std::string local, Resolve("remove", name));
  if (!perms_.Delete || local == ".") return Deny("remove", name);
  const internal::Removed removed = [this](const struct stat& st) { CountRemoved(st); };
  const internal::Removed* count = usage_ ? &removed : nullptr;
  int rc = WithRoot([&](int root) {
    Parent p;
    int rc = OpenParent(root, local, p);
    if (rc < 0) return rc;
    if (all) return internal::RemoveAllAt(p.fd, p.name, count);
    struct stat st;
    const bool known = count != nullptr && fstatat(p.fd, p.name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    // unlinkat never follows a link: removing a link removes only the link.
    rc = Errno(unlinkat(p.fd, p.name, 0));
    if (rc == -EISDIR) rc = Errno(unlinkat(p.fd, p.name, AT_REMOVEDIR));
    if (rc == 0 && known) CountRemoved(st);
    return rc;
  });
  if (rc < 0) return ResolveError("remove", name, rc);
  log_.Info("delete", {{"path", name}});
  return base::OkStatus();
}

base::Status FS::Remove(std::string_view name) { return RemoveWith(name, false); }

base::Status FS::RemoveAll(std::string_view name) { return RemoveWith(name, true); }

base::Status FS::Rename(std::string_view old_name, std::string_view new_name) {
  return RenameWith(old_name, new_name, perms_.Delete, true);
}

base::Status FS::RenameNoReplace(std::string_view old_name, std::string_view new_name) {
  return RenameWith(old_name, new_name, false, false);
}

// `replace_rule`: the target is barred only by the floor rule (so an
// existing one is a refusal), not by the caller.
base::Status FS::RenameWith(std::string_view old_name, std::string_view new_name, bool replace,
                            bool replace_rule) {
  VZ_ASSIGN_OR_RETURN(std::string old_local, Resolve("rename", old_name));
  VZ_ASSIGN_OR_RETURN(std::string new_local, Resolve("rename", new_name));
  if (!perms_.Write || old_local == "." || new_local == ".") return Deny("rename", old_name);
  // Where the target must not exist, the kernel refuses an existing one in
  // the same step that renames, so no check can be outrun.
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  bool resolved = false;
  int rc = WithRoot([&](int root) {
    Parent from, to;
    int rc = OpenParent(root, old_local, from);
    if (rc == 0) rc = OpenParent(root, new_local, to);
    if (rc < 0) return rc;
    resolved = true;
    // Quota: a file or (empty) folder replaced by the rename gives its
    // space back (unless it is the very one being renamed).
    struct stat target, source;
    const bool gives_back =
        usage_ && replace && fstatat(to.fd, to.name, &target, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstatat(from.fd, from.name, &source, AT_SYMLINK_NOFOLLOW) == 0 &&
        (source.st_dev != target.st_dev || source.st_ino != target.st_ino);
    rc = Errno(renameat2(from.fd, from.name, to.fd, to.name, flags));
    if (rc == 0 && gives_back) CountRemoved(target);
    return rc;
  });
  if (rc == -EEXIST && resolved) {
    // Replacing is what an account without Delete may not do; a caller that
    // asked never to replace gets a plain failure.
    if (!perms_.Delete && replace_rule) return Deny("rename", new_name);
    return PathErrno("rename", new_name, EEXIST);
  }
  if (rc < 0) {
    return resolved ? PathErrno("rename", old_name, -rc) : ResolveError("rename", old_name, rc);
  }
  log_.Info("rename", {{"path", old_name}, {"target", new_name}});
  return base::OkStatus();
}

base::Status FS::Truncate(std::string_view name, int64_t size) {
  VZ_ASSIGN_OR_RETURN(std::string local, Resolve("truncate", name));
  if (!perms_.Write) return Deny("truncate", name);
  int64_t max = max_size_.load(std::memory_order_relaxed);
  if (max > 0 && size > max) return PathSentinel("truncate", name, kErrFileTooLarge);
  if (size < 0) return PathErrno("truncate", name, EINVAL);
  bool shrink = false;
  int rc = WithRoot([&](int root) { return OpenBeneath(root, local.c_str(), O_WRONLY | kOpenExtra); });
  if (rc >= 0) {
    UniqueFd f(rc);
    rc = usage_ ? TruncateCounted(rc, size, shrink) : TruncateUncounted(rc, size, shrink);
  }
  if (shrink) return Deny("truncate", name);
  if (rc == -EDQUOT) return OverQuota("truncate", name, false);
  if (rc < 0) return ResolveError("truncate", name, rc);
  return base::OkStatus();
}

int FS::TruncateUncounted(int fd, int64_t size, bool& shrink) {
  if (perms_.Delete) return Errno(ftruncate(fd, size));
  struct stat st;
  if (fstat(fd, &st) < 0) return -errno;
  if (size < st.st_size) {
    shrink = true;
    return 0;
  }
  if (size == st.st_size) return 0;
  // ftruncate would cut whatever a concurrent write added after the size
  // was read; fallocate only ever extends, so nothing can be lost.
  return Errno(fallocate(fd, 0, st.st_size, size - st.st_size));
}

int FS::TruncateCounted(int fd, int64_t size, bool& shrink) {
  Usage::FileRef ref;
  int rc = usage_->Track(fd, ref);
  if (rc < 0) return rc;
  if (!ref.tracked()) return TruncateUncounted(fd, size, shrink);
  {
    // Alone on the file, whichever open writes it: what is counted for it
    // is its size, and the change is counted from there.
    base::WriterLock io(*ref.io);
    struct stat st;
    if (fstat(fd, &st) < 0) {
      rc = -errno;
    } else if (size < st.st_size && !perms_.Delete) {
      shrink = true;
    } else if (size > usage_->Counted(ref) && !usage_->Grow(ref, size, quota_)) {
      rc = -EDQUOT;
    } else if (size != st.st_size) {
      // As above: without Delete only fallocate, which never cuts.
      rc = perms_.Delete ? Errno(ftruncate(fd, size))
                         : Errno(fallocate(fd, 0, st.st_size, size - st.st_size));
      if (rc == 0) {
        usage_->Resized(ref, size);
      } else if (fstat(fd, &st) == 0) {
        usage_->Resized(ref, st.st_size);
      }
    }
  }
  usage_->Untrack(ref);
  return rc;
}

template <typename Fn>
base::Status FS::OnTarget(std::string_view op, std::string_view name, const std::string& local,
                          Fn fn) {
  int rc = WithRoot([&](int root) {
    int fd = OpenBeneath(root, local.c_str(), O_PATH);
    if (fd < 0) return fd;
    UniqueFd f(fd);
    return fn(fd);
  });
  return rc < 0 ? ResolveError(op, name, rc) : base::OkStatus();
}

base::Status FS::Chmod(std::string_view name, uint32_t mode) {
  VZ_ASSIGN_OR_RETURN(std::string local, Resolve("chmod", name));
  if (!perms_.Write) return Deny("chmod", name);
  return OnTarget("chmod", name, local, [&](int fd) { return internal::ChmodFd(fd, mode & 0777); });
}

base::Result<struct statvfs> FS::StatFs(std::string_view name) {
  VZ_ASSIGN_OR_RETURN(std::string local, Resolve("statvfs", name));
  struct statvfs sv;
  bool dir = false;
  int rc = WithRoot([&](int root) {
    int fd = OpenBeneath(root, local.c_str(), O_PATH);
    if (fd < 0) return fd;
    UniqueFd f(fd);
    struct stat st;
    if (fstat(fd, &st) < 0 || fstatvfs(fd, &sv) < 0) return -errno;
    dir = S_ISDIR(st.st_mode);
    return 0;
  });
  if (!perms_.Read && !perms_.List && (rc < 0 || !dir)) return Deny("statvfs", name);
  if (rc < 0) return ResolveError("statvfs", name, rc);
  return sv;
}

base::Status FS::Chown(std::string_view name, int uid, int gid) { return Deny("chown", name); }

base::Status FS::Chtimes(std::string_view name, base::SysTime atime, base::SysTime mtime) {
  VZ_ASSIGN_OR_RETURN(std::string local, Resolve("chtimes", name));
  if (!perms_.Write) return Deny("chtimes", name);
  const struct timespec times[2] = {ToTimespec(atime), ToTimespec(mtime)};
  return OnTarget("chtimes", name, local, [&](int fd) { return internal::UtimesFd(fd, times); });
}

void FS::RemoveFresh(std::string local, const struct stat& made) {
  int rc = WithRoot([&](int root) {
    Parent p;
    int rc = OpenParent(root, local, p);
    if (rc < 0) return rc;
    // The name may have been renamed away and reused since the upload began.
    struct stat st;
    if (fstatat(p.fd, p.name, &st, AT_SYMLINK_NOFOLLOW) < 0) return -errno;
    if (st.st_dev != made.st_dev || st.st_ino != made.st_ino) return -ENOENT;
    return Errno(unlinkat(p.fd, p.name, 0));
  });
  if (rc == 0 && usage_) usage_->Unlinked(made);
}

}  // namespace varuzozor::vfs
