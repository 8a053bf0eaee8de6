#include "vfs/internal.h"

#include "vfs/path.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace varuzozor::vfs::internal {

namespace {

// The system's text for an errno in the lower-case form of our messages.
std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string Prefix(std::string_view op, std::string_view name) {
  std::string s;
  s.reserve(op.size() + name.size() + 2);
  s.append(op).append(" ").append(name).append(": ");
  return s;
}

base::SysTime ToSysTime(const struct timespec& ts) {
  return base::SysTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace

base::Status PathErrno(std::string_view op, std::string_view name, int err) {
  std::string prefix = Prefix(op, name);
  return base::WrapAs(base::ErrnoError(std::string_view(prefix).substr(0, prefix.size() - 2), err),
                      prefix + ErrnoText(err));
}

base::Status PathSentinel(std::string_view op, std::string_view name, const base::Sentinel& s) {
  return base::Error(s, Prefix(op, name).append(s.message()));
}

base::Status ResolveError(std::string_view op, std::string_view name, int neg_err) {
  if (neg_err == -EXDEV) return PathSentinel(op, name, kErrPathEscapes);
  if (neg_err == -EBADF) return PathSentinel(op, name, kErrClosed);
  return PathErrno(op, name, -neg_err);
}

std::string_view BaseName(std::string_view local) {
  std::size_t slash = local.rfind('/');
  return slash == std::string_view::npos ? local : local.substr(slash + 1);
}

FileInfo InfoFromStat(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  fi.mtime = ToSysTime(st.st_mtim);
  fi.atime = ToSysTime(st.st_atim);
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.nlink = st.st_nlink;
  return fi;
}

int DirReader::Read(int fd, int count, std::vector<FileInfo>& out) {
  if (!buf_) buf_ = std::make_unique<char[]>(kBufSize);
  std::size_t want = count > 0 ? static_cast<std::size_t>(count) : SIZE_MAX;
  std::size_t got = 0;
  while (got < want) {
    if (off_ >= len_) {
      long n = syscall(SYS_getdents64, fd, buf_.get(), kBufSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      if (n == 0) break;
      off_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    auto* d = reinterpret_cast<struct dirent64*>(buf_.get() + off_);
    off_ += d->d_reclen;
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    // Uploads in progress are nobody's to see.
    if (name[0] == '.' && IsPartialName(name)) continue;
    // One element relative to the folder, links not followed: confined.
    struct stat st;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
      if (errno == ENOENT) continue;
      return -errno;
    }
    out.push_back(InfoFromStat(std::string(name), st));
    ++got;
  }
  return 0;
}

}  // namespace varuzozor::vfs::internal
