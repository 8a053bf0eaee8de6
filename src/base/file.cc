#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "base/random.h"

namespace varuzozor::base {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Close() {
    int r = 0;
    if (fd_ >= 0) r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return OkStatus();
}

}  // namespace

Result<std::string> FollowLinks(const std::string& path) {
  VZ_ASSIGN_OR_RETURN(std::string current, AbsolutePath(path));
  // As many links as the kernel itself follows before it gives up (ELOOP).
  for (int hops = 0; hops < 40; ++hops) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
    if (n < 0) {
      if (errno == EINVAL || errno == ENOENT) return current;  // not a link, or absent
      return ErrnoError("readlink " + current, errno);
    }
    std::string next(target, static_cast<std::size_t>(n));
    if (next.empty()) return ErrnoError("readlink " + current, ENOENT);
    if (next[0] != '/') next = DirName(current) + "/" + next;
    // Resolved by the file system, not by the text: a ".." after a linked
    // folder goes where the kernel would go.
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(next, ec);
    if (ec) return Error("resolving " + next + ": " + ec.message());
    current = resolved.string();
  }
  return ErrnoError("following links from " + path, ELOOP);
}

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& options) {
  std::string abs;
  if (options.no_replace) {
    // Whatever is at the path, a link included, counts as being there.
    VZ_ASSIGN_OR_RETURN(abs, AbsolutePath(path));
  } else {
    VZ_ASSIGN_OR_RETURN(abs, FollowLinks(path));
  }
  std::string dir = DirName(abs);
  struct stat old {};
  bool keep = false;
  if (options.keep_attributes && !options.no_replace) {
    if (::stat(abs.c_str(), &old) == 0) {
      keep = S_ISREG(old.st_mode);
    } else if (errno != ENOENT) {
      return ErrnoError("stat " + abs, errno);
    }
  }
  const mode_t mode = keep ? (old.st_mode & 07777 & options.kept_mode_bits) : options.mode;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir + "/." + options.temp_prefix + RandomToken(10) + ".tmp";
    // Owner-only until the mode is set: the data must not be readable by others meanwhile.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return ErrnoError("open " + tmp, errno);
  }
  if (fd < 0) return ErrnoError("open " + tmp, EEXIST);
  Fd file(fd);
  auto fail = [&](Status s) {
    file.Close();
    ::unlink(tmp.c_str());
    return s;
  };
  if (keep) {
    struct stat mine {};
    if (::fstat(file.get(), &mine) != 0) return fail(ErrnoError("stat " + tmp, errno));
    // Refused for an owner we may not give away: better no save than a file
    // its reader can no longer open.
    if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        ::fchown(file.get(), old.st_uid, old.st_gid) != 0) {
      return fail(ErrnoError("keeping the owner of " + abs, errno));
    }
  }
  // After fchown, which clears set-id bits; and the umask may have narrowed the mode.
  if (::fchmod(file.get(), mode) != 0) return fail(ErrnoError("chmod " + tmp, errno));
  if (Status s = WriteAll(file.get(), data); !s.ok()) return fail(Wrap(s, tmp));
  if (::fsync(file.get()) != 0) return fail(ErrnoError("sync " + tmp, errno));
  if (file.Close() != 0) return fail(ErrnoError("close " + tmp, errno));
  int renamed = 0;
  if (options.no_replace) {
    renamed = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, abs.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
      renamed = ::link(tmp.c_str(), abs.c_str());
      if (renamed == 0) ::unlink(tmp.c_str());
    }
  } else {
    renamed = ::rename(tmp.c_str(), abs.c_str());
  }
  if (renamed != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) return ErrnoError(abs, err);
    return ErrnoError("rename " + tmp + " " + abs, err);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return OkStatus();
}

Result<std::string> ReadFileLimited(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  Fd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return ErrnoError("read " + path, EISDIR);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return Error("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return Error("absolute path of " + path + ": " + ec.message());
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string DirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace varuzozor::base
