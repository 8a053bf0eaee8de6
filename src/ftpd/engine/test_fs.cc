#include "ftpd/engine/test_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace varuzozor::ftpd::engine::testing {
namespace {

std::atomic<int> send_to_calls{0};

base::Status Err(std::string_view op, const std::string& path, int err) {
  return base::ErrnoError(std::string(op) + " " + path, err);
}

FileInfo InfoOf(const struct stat& st, std::string name) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  fi.mtime = base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  fi.nlink = st.st_nlink;
  return fi;
}

std::string Base(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string b = slash == std::string::npos ? path : path.substr(slash + 1);
  return b.empty() ? "/" : b;
}

class TestFile : public File {
 public:
  TestFile(int fd, std::string path, std::shared_ptr<CloseLog> log,
           std::chrono::milliseconds slow_writes)
      : fd_(fd), path_(std::move(path)), log_(std::move(log)), slow_writes_(slow_writes) {}
  ~TestFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Result<std::size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    if (slow_writes_.count() > 0) std::this_thread::sleep_for(slow_writes_);
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset);
    if (n < 0) return Err("read", path_, errno);
    return static_cast<std::size_t>(n);
  }
  base::Result<std::size_t> Write(std::string_view data) override {
    if (slow_writes_.count() > 0) std::this_thread::sleep_for(slow_writes_);
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err("write", path_, errno);
      }
      off += static_cast<std::size_t>(n);
    }
    return off;
  }
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t r = ::lseek(fd_, offset, whence);
    if (r < 0) return Err("seek", path_, errno);
    return static_cast<int64_t>(r);
  }
  base::Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Err("stat", path_, errno);
    return InfoOf(st, Base(path_));
  }
  bool CanSendTo() const override { return true; }
  base::Result<std::size_t> SendTo(int out_fd, int64_t offset, std::size_t count) override {
    send_to_calls.fetch_add(1);
    off_t off = offset;
    ssize_t n = ::sendfile(out_fd, fd_, &off, count);
    if (n < 0) return Err("send", path_, errno);
    return static_cast<std::size_t>(n);
  }
  bool CanWriteFrom() const override { return (::fcntl(fd_, F_GETFL) & O_APPEND) == 0; }
  base::Result<std::size_t> WriteFrom(int pipe_fd, std::size_t count) override {
    if (slow_writes_.count() > 0) std::this_thread::sleep_for(slow_writes_);
    std::size_t off = 0;
    while (off < count) {
      ssize_t n = ::splice(pipe_fd, nullptr, fd_, nullptr, count - off, SPLICE_F_NONBLOCK);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return Err("write", path_, n == 0 ? EIO : errno);
      }
      off += static_cast<std::size_t>(n);
    }
    return off;
  }
  void TransferError(base::Status err) override { failed_ = std::move(err); }
  base::Status Close() override {
    if (fd_ < 0) return base::ErrnoError("close " + path_, EBADF);
    int rc = ::close(fd_);
    fd_ = -1;
    log_->Add(failed_.ok() ? "ok " + path_ : "failed " + path_ + ": " + failed_.message());
    if (rc != 0) return Err("close", path_, errno);
    return base::OkStatus();
  }

 private:
  int fd_;
  std::string path_;
  std::shared_ptr<CloseLog> log_;
  std::chrono::milliseconds slow_writes_;
  base::Status failed_;
};

class TestFS : public FileSystem {
 public:
  TestFS(std::string root, std::shared_ptr<CloseLog> log, std::chrono::milliseconds slow_writes)
      : root_(std::move(root)), log_(std::move(log)), slow_writes_(slow_writes) {}

  base::Result<std::shared_ptr<File>> OpenFile(const std::string& path, int flags,
                                               uint32_t mode) override {
    int fd = ::open(Local(path).c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return Err("open", path, errno);
    return std::shared_ptr<File>(std::make_shared<TestFile>(fd, path, log_, slow_writes_));
  }
  base::Result<FileInfo> Stat(const std::string& path) override { return StatWith(path, true); }
  base::Result<FileInfo> Lstat(const std::string& path) override { return StatWith(path, false); }
  base::Result<std::vector<FileInfo>> ReadDir(const std::string& path) override {
    std::string local = Local(path);
    DIR* d = ::opendir(local.c_str());
    if (d == nullptr) return Err("open", path, errno);
    std::vector<FileInfo> out;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      out.push_back(InfoOf(st, name));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(),
              [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return out;
  }
  base::Status Mkdir(const std::string& path, uint32_t mode) override {
    if (::mkdir(Local(path).c_str(), mode) != 0) return Err("mkdir", path, errno);
    return base::OkStatus();
  }
  base::Status MkdirAll(const std::string& path, uint32_t mode) override {
    std::error_code ec;
    std::filesystem::create_directories(Local(path), ec);
    if (ec) return Err("mkdir", path, ec.value());
    return base::OkStatus();
  }
  base::Status Remove(const std::string& path) override {
    if (::remove(Local(path).c_str()) != 0) return Err("remove", path, errno);
    return base::OkStatus();
  }
  base::Status RemoveAll(const std::string& path) override {
    std::error_code ec;
    std::filesystem::remove_all(Local(path), ec);
    if (ec) return Err("remove", path, ec.value());
    return base::OkStatus();
  }
  base::Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(Local(from).c_str(), Local(to).c_str()) != 0) return Err("rename", from, errno);
    return base::OkStatus();
  }
  base::Status Chmod(const std::string& path, uint32_t mode) override {
    if (::chmod(Local(path).c_str(), mode) != 0) return Err("chmod", path, errno);
    return base::OkStatus();
  }
  base::Status Chtimes(const std::string& path, base::SysTime atime,
                       base::SysTime mtime) override {
    auto ts = [](base::SysTime t) {
      auto ns = t.time_since_epoch().count();
      return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    };
    timespec times[2] = {ts(atime), ts(mtime)};
    if (::utimensat(AT_FDCWD, Local(path).c_str(), times, 0) != 0) {
      return Err("chtimes", path, errno);
    }
    return base::OkStatus();
  }
  base::Status Chown(const std::string& path, int, int) override {
    return Err("chown", path, EPERM);
  }

 private:
  std::string Local(const std::string& path) const { return root_ + path; }
  base::Result<FileInfo> StatWith(const std::string& path, bool follow) {
    struct stat st;
    int rc = follow ? ::stat(Local(path).c_str(), &st) : ::lstat(Local(path).c_str(), &st);
    if (rc != 0) return Err(follow ? "stat" : "lstat", path, errno);
    return InfoOf(st, Base(path));
  }

  std::string root_;
  std::shared_ptr<CloseLog> log_;
  std::chrono::milliseconds slow_writes_;
};

}  // namespace

int SendToCalls() { return send_to_calls.load(); }

std::shared_ptr<FileSystem> NewTestFS(std::string root, std::shared_ptr<CloseLog> log,
                                      std::chrono::milliseconds slow_writes) {
  return std::make_shared<TestFS>(std::move(root), std::move(log), slow_writes);
}

}  // namespace varuzozor::ftpd::engine::testing
