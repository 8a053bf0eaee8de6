#include "vfs/confined.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // Linux 6.6; one number on every architecture
#endif

namespace varuzozor::vfs::internal {

namespace {

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

int Openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? (mode & 07777) : 0;
  how.resolve = resolve;
  // EAGAIN: a rename or mount elsewhere raced with a ".." inside a link
  // target; the kernel asks to try again rather than guess.
  for (int attempt = 0; attempt < 32; ++attempt) {
    long fd = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) return -errno;
  }
  return -EAGAIN;
}

int Retry(int rc) { return rc < 0 ? -errno : rc; }

// The /proc name of one of our own descriptors, for the calls that can't act
// on an O_PATH descriptor directly on older kernels.
struct ProcPath {
  explicit ProcPath(int fd) { std::snprintf(buf, sizeof buf, "/proc/self/fd/%d", fd); }
  char buf[32];
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

int UniqueFd::Reset() {
  if (fd_ < 0) return 0;
  // close() frees the descriptor even when it reports an error; never retry.
  int rc = ::close(std::exchange(fd_, -1));
  return rc < 0 ? -errno : 0;
}

int OpenBeneath(int dirfd, const char* path, int flags, mode_t mode) {
  return Openat2(dirfd, path, flags, mode, kResolve);
}

int OpenBeneathNoLinks(int dirfd, const char* path, int flags) {
  return Openat2(dirfd, path, flags, 0, kResolve | RESOLVE_NO_SYMLINKS);
}

int ProbeOpenat2(int dirfd) {
  int fd = OpenBeneath(dirfd, ".", O_PATH | O_DIRECTORY);
  if (fd < 0) return fd;
  ::close(fd);
  return 0;
}

int OpenParent(int dirfd, std::string& path, Parent& out) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    out.fd = dirfd;
    out.name = path.c_str();
    return 0;
  }
  path[slash] = '\0';
  int fd = OpenBeneath(dirfd, path.c_str(), O_PATH | O_DIRECTORY);
  if (fd < 0) return fd;
  out.owned = UniqueFd(fd);
  out.fd = fd;
  out.name = path.c_str() + slash + 1;
  return 0;
}

int MkdirAllBeneath(int dirfd, const std::string& path, mode_t mode, Usage* usage,
                    const Quota* quota) {
  // Find the deepest folder that exists, then create the rest below it one
  // element at a time, each relative to the folder made just before.
  std::size_t end = path.size();
  UniqueFd base;
  while (true) {
    std::string prefix = end == 0 ? std::string(".") : path.substr(0, end);
    int fd = OpenBeneath(dirfd, prefix.c_str(), O_PATH | O_DIRECTORY);
    if (fd >= 0) {
      base = UniqueFd(fd);
      break;
    }
    if (fd != -ENOENT || end == 0) return fd;
    std::size_t slash = path.rfind('/', end - 1);
    end = slash == std::string::npos ? 0 : slash;
  }
  std::size_t start = end == 0 ? 0 : end + 1;
  while (start < path.size()) {
    std::size_t stop = path.find('/', start);
    if (stop == std::string::npos) stop = path.size();
    std::string elem = path.substr(start, stop - start);
    if (usage != nullptr && !usage->TryAdd(kFolderBytes, 1, *quota)) return -EDQUOT;
    if (mkdirat(base.get(), elem.c_str(), mode) < 0) {
      int err = errno;
      if (usage != nullptr) usage->Add(-kFolderBytes, -1);
      if (err != EEXIST) return -err;
    }
    // The element may have been replaced by a link since mkdirat; resolving
    // beneath the folder we hold keeps even that inside.
    int fd = OpenBeneath(base.get(), elem.c_str(), O_PATH | O_DIRECTORY);
    if (fd < 0) return fd;
    base = UniqueFd(fd);
    start = stop + 1;
  }
  return 0;
}

int RemoveAllAt(int parent, const char* name, const Removed* removed) {
  struct stat st;
  const bool counted = removed != nullptr && fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (unlinkat(parent, name, 0) == 0) {
    if (counted && S_ISREG(st.st_mode)) (*removed)(st);
    return 0;
  }
  if (errno == ENOENT) return 0;
  if (errno != EISDIR) return -errno;
  for (int round = 0;; ++round) {
    int fd = OpenBeneathNoLinks(parent, name, O_RDONLY | O_DIRECTORY);
    if (fd == -ENOENT) return 0;
    if (fd < 0) return fd;
    UniqueFd dir(fd);
    // A small buffer per level: folders can be nested deeply.
    constexpr std::size_t kBuf = 8192;
    auto buf = std::make_unique<char[]>(kBuf);
    int first_err = 0;
    while (true) {
      long n = syscall(SYS_getdents64, dir.get(), buf.get(), kBuf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      if (n == 0) break;
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<struct dirent64*>(buf.get() + off);
        off += d->d_reclen;
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        int rc = RemoveAllAt(dir.get(), d->d_name, removed);
        if (rc < 0 && first_err == 0) first_err = rc;
      }
    }
    dir.Reset();
    if (unlinkat(parent, name, AT_REMOVEDIR) == 0) {
      if (counted && S_ISDIR(st.st_mode)) (*removed)(st);
      return 0;
    }
    if (errno == ENOENT) return 0;
    // Something was created inside meanwhile: go round again, a few times.
    if (errno != ENOTEMPTY || round >= 3) return first_err != 0 ? first_err : -errno;
  }
}

int ChmodFd(int fd, mode_t mode) {
  if (syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
  // Older kernels lack fchmodat2; some sandboxes refuse unknown calls.
  if (errno != ENOSYS && errno != EINVAL && errno != EPERM) return -errno;
  ProcPath p(fd);
  return Retry(chmod(p.buf, mode));
}

int UtimesFd(int fd, const struct timespec times[2]) {
  if (utimensat(fd, "", times, AT_EMPTY_PATH) == 0) return 0;
  if (errno != EINVAL) return -errno;
  ProcPath p(fd);
  return Retry(utimensat(AT_FDCWD, p.buf, times, 0));
}

}  // namespace varuzozor::vfs::internal
