// System calls confined to a folder descriptor.
//
// Owns: every system call that resolves a path on behalf of a client. Paths
// are resolved in one openat2(2) call with RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS relative to a folder descriptor, so neither "..",
// an absolute symbolic link, a link that climbs out, nor a /proc magic link
// can lead outside it, and a folder swapped for a link during resolution is
// caught by the kernel rather than by a check made earlier. Changes (mkdirat,
// unlinkat, renameat2, ...) act on one name inside a parent descriptor that
// was resolved this way. Internal to vfs.
// Uses: Linux system calls. Thread safety: free functions; descriptors are
// the caller's.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "vfs/usage.h"

namespace varuzozor::vfs::internal {

// Owns one descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor; returns 0 or -errno.
  int Reset();

 private:
  int fd_ = -1;
};

// Opens `path` (relative, no leading slash) below the folder `dirfd`, never
// leaving it. `flags` get O_CLOEXEC added; `mode` is used only with O_CREAT.
// Returns the descriptor or -errno; -EXDEV means the path would leave the
// folder.
int OpenBeneath(int dirfd, const char* path, int flags, mode_t mode = 0);
// As OpenBeneath, but no symbolic link may be followed anywhere on the path.
int OpenBeneathNoLinks(int dirfd, const char* path, int flags);

// 0 when the kernel has openat2, else -errno (-ENOSYS on kernels before 5.6).
int ProbeOpenat2(int dirfd);

// The folder that holds the last element of `path` (relative, cleaned) and
// that element's name. `path` is borrowed and cut in place at its last slash,
// so that the parent can be passed to the kernel without a copy.
struct Parent {
  UniqueFd owned;    // set when the parent is not `dirfd` itself
  int fd = -1;       // the parent folder
  const char* name;  // the last element, inside `path`
};
// Returns 0 and fills `out`, or -errno.
int OpenParent(int dirfd, std::string& path, Parent& out);

// Creates the folder `path` below `dirfd` with every missing parent. An
// existing folder is success; an existing non-folder gives -ENOTDIR. With
// `usage`, each folder it makes is counted first and refused with -EDQUOT
// when it would pass `quota`.
int MkdirAllBeneath(int dirfd, const std::string& path, mode_t mode, Usage* usage = nullptr,
                    const Quota* quota = nullptr);

// Removes `name` inside `parent`: a file or link by unlinking, a folder with
// everything in it. Never follows a symbolic link. A missing name is success.
// With `removed`, calls it for every regular file and folder removed, with
// the attributes it had just before.
using Removed = std::function<void(const struct stat&)>;
int RemoveAllAt(int parent, const char* name, const Removed* removed = nullptr);

// Mode and times of whatever an O_PATH descriptor refers to (a file or a
// folder; links are resolved by then). Return 0 or -errno.
int ChmodFd(int fd, mode_t mode);
int UtimesFd(int fd, const struct timespec times[2]);

}  // namespace varuzozor::vfs::internal
