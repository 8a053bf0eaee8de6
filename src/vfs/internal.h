// Helpers shared by the FS and File implementations. Internal to vfs.
//
// Uses: base. Thread safety: pure functions, except that a DirReader belongs
// to one caller at a time.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "vfs/vfs.h"

namespace varuzozor::vfs::internal {

// Path errors: "<op> <name>: <cause>", where name is the client path.
// `err` is a positive errno, kept for base::ErrnoOf (IsPermission, ...).
base::Status PathErrno(std::string_view op, std::string_view name, int err);
base::Status PathSentinel(std::string_view op, std::string_view name, const base::Sentinel& s);
// For a -errno from resolving a path: -EXDEV (the kernel refused to leave the
// home) becomes kErrPathEscapes, -EBADF (home closed) kErrClosed.
base::Status ResolveError(std::string_view op, std::string_view name, int neg_err);

// Opens the root's partial folder (staged.cc), made with mode 0700 when
// missing; the descriptor or -errno.
int OpenStageDir(int root);

// The last element of a local path ("." stays ".").
std::string_view BaseName(std::string_view local);
FileInfo InfoFromStat(std::string name, const struct stat& st);

// Reads folder entries with getdents64 into one buffer per reader, and
// attributes of each without following links. The only allocations per entry
// are those of the returned name and the vector's growth.
class DirReader {
 public:
  // Appends up to `count` entries (all the rest when count <= 0) to `out`;
  // returns 0 or -errno. Entries that vanish while reading are skipped.
  int Read(int fd, int count, std::vector<FileInfo>& out);
  // Forgets buffered entries (after the folder was rewound).
  void Reset() { off_ = len_ = 0; }

 private:
  static constexpr std::size_t kBufSize = 32 * 1024;
  std::unique_ptr<char[]> buf_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

}  // namespace varuzozor::vfs::internal
