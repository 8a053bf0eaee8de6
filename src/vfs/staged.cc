// Atomic uploads: staging an upload aside, publishing it onto its name, and
// clearing what a crash left (see vfs.h).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "vfs/confined.h"
#include "vfs/internal.h"
#include "vfs/path.h"
#include "vfs/vfs.h"

namespace varuzozor::vfs {

using internal::OpenBeneath;
using internal::OpenBeneathNoLinks;
using internal::OpenParent;
using internal::Parent;
using internal::PathErrno;
using internal::ResolveError;
using internal::UniqueFd;

namespace {

int Errno(int rc) { return rc < 0 ? -errno : 0; }

// Flags for opening a file: never blocks on a FIFO, never takes a terminal.
constexpr int kOpenExtra = O_NONBLOCK | O_NOCTTY;

// A name for a staged upload that no one can guess or have taken.
std::string StageName() {
  unsigned char b[16];
  if (!base::RandomBytes(b, sizeof b).ok()) {
    // Exclusive creation still refuses a name that exists.
    static std::atomic<uint64_t> n{0};
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(b, &t, 8);
    uint64_t k = n.fetch_add(1);
    std::memcpy(b + 8, &k, 8);
  }
  return "u" + base::HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

// Gives the unnamed file open on `fd` the name `name` in `dir`; never
// replaces (EEXIST).
int LinkUnnamed(int fd, int dir, const char* name) {
  if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
  // AT_EMPTY_PATH needs a capability that a service rarely has; the
  // descriptor's entry in /proc gives the same file without it.
  if (errno != ENOENT && errno != EPERM) return -errno;
  char proc[48];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return Errno(linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW));
}

// Copies the first `size` bytes of `src` into the empty file `dst`: shared
// blocks where the file system can, else in the kernel, else by reading.
int CopyContent(int src, int dst, int64_t size) {
  if (size <= 0) return 0;
  if (ioctl(dst, FICLONE, src) == 0) return 0;
  loff_t in = 0, out = 0;
  while (in < size) {
    ssize_t n = copy_file_range(src, &in, dst, &out, static_cast<size_t>(size - in), 0);
    if (n > 0) continue;
    if (n == 0) return 0;  // the file shrank meanwhile
    if (errno == EINTR) continue;
    if (in == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      break;
    }
    return -errno;
  }
  std::vector<char> buf(128 * 1024);
  while (in < size) {
    ssize_t n = pread(src, buf.data(), std::min<int64_t>(buf.size(), size - in), in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = pwrite(dst, buf.data() + done, n - done, out);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return -errno;
      done += w;
      out += w;
    }
    in += n;
  }
  return 0;
}

}  // namespace

namespace internal {

// The root's partial folder, made when missing. Only the server's own user
// may enter it; clients can't name it at all (path.h).
int OpenStageDir(int root) {
  if (mkdirat(root, kPartialDir, 0700) < 0 && errno != EEXIST) return -errno;
  return OpenBeneathNoLinks(root, kPartialDir, O_RDONLY | O_DIRECTORY);
}

}  // namespace internal

base::Status ClearPartial(const std::string& root) {
  int rfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return PathErrno("open", root, errno);
  UniqueFd root_fd(rfd);
  int dfd = OpenBeneathNoLinks(rfd, kPartialDir, O_RDONLY | O_DIRECTORY);
  if (dfd == -ENOENT) return base::OkStatus();
  if (dfd < 0) return PathErrno("open", root + "/" + kPartialDir, -dfd);
  UniqueFd dir(dfd);
  // The reader hides these names from clients, not from this walk: list
  // the raw entries.
  DIR* d = fdopendir(dup(dfd));
  if (d == nullptr) return PathErrno("readdir", kPartialDir, errno);
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  for (const std::string& n : names) {
    int fd = openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      UniqueFd f(fd);
      // A writer holds its file locked for as long as it writes.
      if (flock(fd, LOCK_EX | LOCK_NB) < 0) continue;
    }
    (void)unlinkat(dfd, n.c_str(), 0);
  }
  return base::OkStatus();
}

base::Result<std::shared_ptr<File>> FS::OpenStaged(std::string_view name, std::string local,
                                                   int flags, bool trunc, bool excl,
                                                   bool trunc_replaced, mode_t new_mode) {
  const int access = flags & O_ACCMODE;
  const bool create = flags & O_CREAT;
  const bool counted = usage_ != nullptr;
  // Quota: the staged file is an entry of its own while it exists.
  if (counted && !usage_->TryAdd(0, 1, quota_)) return OverQuota("open", name, true);
  UniqueFd origin, tmp;
  struct stat was {};
  bool exists = false, in_parent = false;
  std::string stage_name;
  std::string path = local;
  Parent p;
  int rc = WithRoot([&](int root) {
    int rc = OpenParent(root, path, p);
    if (rc < 0) return rc;
    // The file as it is now: one name in a confined folder, or, for a link,
    // through links inside the home as a direct write would go.
    struct stat ls;
    int cur = -ENOENT;
    if (fstatat(p.fd, p.name, &ls, AT_SYMLINK_NOFOLLOW) == 0) {
      cur = S_ISLNK(ls.st_mode) ? OpenBeneath(root, local.c_str(), O_RDONLY | kOpenExtra)
                                : internal::OpenBeneathNoLinks(p.fd, p.name, O_RDONLY | kOpenExtra);
    } else if (errno != ENOENT) {
      return -errno;
    }
    if (cur < 0 && cur != -ENOENT) return cur;
    if (cur >= 0) {
      origin = UniqueFd(cur);
      if (fstat(cur, &was) < 0) return -errno;
      if (S_ISDIR(was.st_mode)) return -EISDIR;
      if (!S_ISREG(was.st_mode)) return -EINVAL;
      exists = true;
    }
    if (exists && excl) return -EEXIST;
    if (!exists && !create) return -ENOENT;
    struct stat pst;
    if (fstat(p.fd, &pst) < 0) return -errno;
    // A rename can't cross file systems: stage beside the target then.
    in_parent = pst.st_dev != stage_dev_;
    const int dir = in_parent ? p.fd : stage_;
    // A replaced file keeps its mode, as one written in place would.
    const mode_t m = exists ? (was.st_mode & 07777) : new_mode;
    int fd = openat(dir, ".", O_TMPFILE | access | O_CLOEXEC, m);
    if (fd < 0 && !in_parent && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      stage_name = StageName();
      fd = openat(dir, stage_name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | access | O_CLOEXEC, m);
      // Held while it is written, so that a start-up clean-up spares it.
      if (fd >= 0) (void)flock(fd, LOCK_EX);
    }
    if (fd < 0) return -errno;
    tmp = UniqueFd(fd);
    // The replaced file's own mode, past the process's umask.
    if (exists) (void)fchmod(fd, m);
    return 0;
  });
  if (rc < 0) {
    if (counted) usage_->Add(0, -1);
    if (rc == -EEXIST && trunc_replaced) return Deny("open", name);
    return ResolveError("open", name, rc);
  }
  auto file =
      std::make_shared<File>(File::Token{}, shared_from_this(), tmp.Release(), std::string(name));
  file->writing_ = true;
  file->staged_ = true;
  file->stage_in_parent_ = in_parent;
  file->stage_name_ = std::move(stage_name);
  file->fresh_ = true;
  file->local_ = std::move(local);
  // Published into the folder it was opened in, as a file written in place
  // moves with its folder.
  file->parent_fd_ = p.owned.Release();
  file->leaf_ = p.name;
  const bool copy = exists && !trunc;
  if (copy) {
    file->copy_ = true;
    file->origin_dev_ = was.st_dev;
    file->origin_ino_ = was.st_ino;
    // The floor rule holds for the copy as for the file itself.
    if (!perms_.Delete) file->floor_ = was.st_size;
  }
  // From here on a failure closes the File, which discards what it staged.
  int fd;
  {
    base::ReaderLock l(file->fd_mu_);
    fd = file->fd_;
  }
  int err = 0;
  if (counted) {
    Usage::FileRef ref;
    err = usage_->Track(fd, ref);
    file->io_ = ref.tracked() ? ref.io : std::make_shared<base::SharedMutex>();
    file->ref_ = std::move(ref);
  }
  if (err == 0 && copy) {
    if (counted && file->ref_.tracked() && !usage_->Grow(file->ref_, was.st_size, quota_)) {
      err = -EDQUOT;
    } else {
      err = CopyContent(origin.get(), fd, was.st_size);
    }
    if (err == 0 && counted && file->ref_.tracked()) {
      base::WriterLock io(*file->io_);
      struct stat st;
      if (fstat(fd, &st) == 0) usage_->Resized(file->ref_, st.st_size);
    }
  }
  if (err == 0 && (flags & O_APPEND)) {
    // Set only now: neither cloning nor copy_file_range writes an O_APPEND file.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_APPEND) < 0) err = -errno;
    file->appending_ = true;
  }
  if (err != 0) {
    file->TransferError(PathErrno("open", name, -err));
    file->quiet_ = true;
    (void)file->Close();
    if (err == -EDQUOT) return OverQuota("open", name, false);
    return PathErrno("open", name, -err);
  }
  return file;
}

int FS::Publish(File& f, int fd) {
  struct stat replaced;
  bool gives_back = false;
  int rc = WithRoot([&](int root) {
    Parent p;
    p.fd = f.parent_fd_ >= 0 ? f.parent_fd_ : root;
    p.name = f.leaf_.c_str();
    int rc = 0;
    const int dir = f.stage_in_parent_ ? p.fd : stage_;
    std::string tmp = f.stage_name_;
    if (tmp.empty()) {
      if (!f.copy_) {
        // A link never replaces: the kernel refuses a name that exists now.
        rc = LinkUnnamed(fd, p.fd, p.name);
        if (rc != -EEXIST || !perms_.Delete) return rc;
      }
      // A rename needs a name to move: one for an instant, in the stage.
      std::string n = StageName();
      tmp = f.stage_in_parent_ ? std::string(kPartialPrefix) + "-" + n : n;
      rc = LinkUnnamed(fd, dir, tmp.c_str());
      if (rc < 0) return rc;
    }
    struct stat target;
    const bool had = fstatat(p.fd, p.name, &target, AT_SYMLINK_NOFOLLOW) == 0;
    if (f.copy_ && !perms_.Delete) {
      // Without Delete the copy may replace only the very file it was made
      // of: swap the two in one step and look at what came out.
      rc = Errno(renameat2(dir, tmp.c_str(), p.fd, p.name, RENAME_EXCHANGE));
      if (rc == -ENOENT) {
        // The file is gone: the upload is a new file now.
        rc = Errno(renameat2(dir, tmp.c_str(), p.fd, p.name, RENAME_NOREPLACE));
      } else if (rc == 0) {
        struct stat out;
        if (fstatat(dir, tmp.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
            out.st_dev == f.origin_dev_ && out.st_ino == f.origin_ino_) {
          replaced = out;
          gives_back = S_ISREG(out.st_mode);
        } else {
          // Someone else's file took its place meanwhile: put it back.
          (void)renameat2(dir, tmp.c_str(), p.fd, p.name, RENAME_EXCHANGE);
          rc = -EEXIST;
        }
      }
    } else {
      rc = Errno(renameat2(dir, tmp.c_str(), p.fd, p.name, perms_.Delete ? 0 : RENAME_NOREPLACE));
      if (rc == 0 && had && S_ISREG(target.st_mode)) {
        replaced = target;
        gives_back = true;
      }
    }
    // What is left under the stage name now: the replaced file after a
    // swap, or this upload when it could not be published.
    if (rc == 0 ? gives_back && f.copy_ && !perms_.Delete : tmp != f.stage_name_) {
      (void)unlinkat(dir, tmp.c_str(), 0);
    }
    return rc;
  });
  if (rc == 0) {
    // Named now: a later discard must not remove it.
    f.stage_name_.clear();
    if (gives_back && usage_) CountRemoved(replaced);
  }
  return rc;
}

void FS::Discard(File& f, int fd) {
  struct stat st;
  if (fstat(fd, &st) < 0) return;
  if (!f.stage_name_.empty() && unlinkat(stage_, f.stage_name_.c_str(), 0) < 0) return;
  // An unnamed file goes with its last descriptor.
  if (usage_) usage_->Unlinked(st);
}

}  // namespace varuzozor::vfs
