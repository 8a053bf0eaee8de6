#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "vfs/internal.h"
#include "vfs/vfs.h"

namespace varuzozor::vfs {

using internal::PathErrno;
using internal::PathSentinel;

namespace {

ssize_t PreadRetry(int fd, std::span<char> buf, int64_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buf.data(), buf.size(), offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

File::File(Token, std::shared_ptr<FS> fs, int fd, std::string name)
    : fs_(std::move(fs)), name_(std::move(name)), fd_(fd) {}

File::~File() {
  // Only a close publishes an upload; one dropped without it was cut off.
  if (staged_) TransferError(base::Error("the upload ended without a close"));
  (void)Close();
}

void File::CountRead(int64_t n) {
  if (n <= 0) return;
  if (checksum_) {
    // No transfer, but the bandwidth it takes is the account's all the same.
    if (fs_->flow_) fs_->flow_->Count(rate::kDown, n);
    return;
  }
  read_.fetch_add(n, std::memory_order_relaxed);
  if (transfer_) transfer_->bytes.fetch_add(n, std::memory_order_relaxed);
  if (!dir_ && fs_->meter_) fs_->meter_->Downloaded(n);
  if (!dir_ && fs_->flow_) fs_->flow_->Count(rate::kDown, n);
}

void File::CountWritten(int64_t n) {
  if (n <= 0) return;
  changed_.store(true, std::memory_order_relaxed);
  written_.fetch_add(n, std::memory_order_relaxed);
  if (transfer_) transfer_->bytes.fetch_add(n, std::memory_order_relaxed);
  if (fs_->meter_) fs_->meter_->Uploaded(n);
  if (fs_->flow_) fs_->flow_->Count(rate::kUp, n);
}

base::Status File::Fits(int64_t pos, std::size_t len) {
  int64_t max = fs_->max_size_.load(std::memory_order_relaxed);
  if (max > 0 && (pos > max || len > static_cast<uint64_t>(max - pos))) {
    too_large_.store(true, std::memory_order_relaxed);
    return PathSentinel("write", name_, kErrFileTooLarge);
  }
  return base::OkStatus();
}

base::Status File::Grow(std::string_view op, int64_t end) {
  if (!ref_.tracked() || fs_->usage_->Grow(ref_, end, fs_->quota_)) return base::OkStatus();
  over_quota_.store(true, std::memory_order_relaxed);
  return PathSentinel(op, name_, kErrQuotaExceeded);
}

void File::Remeasure() {
  if (!ref_.tracked()) return;
  // Alone on the file, so the size seen is not one that a write in flight
  // is about to change.
  base::WriterLock io(*io_);
  struct stat st;
  if (fstat(fd_, &st) == 0) fs_->usage_->Resized(ref_, st.st_size);
}

base::Status File::Refused(base::Status s) {
  if (base::Is(s, kErrQuotaExceeded) && !quota_logged_.exchange(true)) {
    (void)fs_->OverQuota("write", name_, false);
  }
  return s;
}

std::pair<std::size_t, int> File::WriteOut(std::string_view data, int pipe_fd, std::size_t len,
                                           int64_t offset) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n;
    if (pipe_fd >= 0) {
      loff_t at = offset + static_cast<int64_t>(done);
      // Non-blocking on the pipe: a pipe short of `len` bytes ends the write
      // instead of waiting for bytes that will not come.
      n = ::splice(pipe_fd, nullptr, fd_, &at, len - done, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0 || (n < 0 && errno == EAGAIN)) return {done, EIO};
    } else if (appending_) {
      n = ::write(fd_, data.data() + done, len - done);
    } else {
      n = ::pwrite(fd_, data.data() + done, len - done, offset + static_cast<int64_t>(done));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, 0};
}

base::Result<std::size_t> File::Read(std::span<char> buf) {
  ssize_t n;
  {
    base::MutexLock pos_lock(pos_mu_);
    base::ReaderLock fd_lock(fd_mu_);
    if (fd_ < 0) return PathSentinel("read", name_, kErrClosed);
    n = PreadRetry(fd_, buf, pos_);
    if (n > 0) pos_ += n;
  }
  if (n < 0) return PathErrno("read", name_, errno);
  CountRead(n);
  return static_cast<std::size_t>(n);
}

base::Result<std::size_t> File::ReadAt(std::span<char> buf, int64_t offset) {
  auto n = PeekAt(buf, offset);
  if (n.ok()) CountRead(static_cast<int64_t>(*n));
  return n;
}

base::Result<std::size_t> File::PeekAt(std::span<char> buf, int64_t offset) {
  if (offset < 0) return PathErrno("read", name_, EINVAL);
  ssize_t n;
  {
    base::ReaderLock fd_lock(fd_mu_);
    if (fd_ < 0) return PathSentinel("read", name_, kErrClosed);
    n = PreadRetry(fd_, buf, offset);
  }
  if (n < 0) return PathErrno("read", name_, errno);
  return static_cast<std::size_t>(n);
}

base::Result<std::pair<int64_t, int64_t>> File::DataRegion(int64_t offset) {
  base::ReaderLock fd_lock(fd_mu_);
  if (fd_ < 0) return PathSentinel("read", name_, kErrClosed);
  // The descriptor's own offset is moved, but no read of ours uses it.
  off_t data = ::lseek(fd_, offset, SEEK_DATA);
  if (data < 0) {
    if (errno != ENXIO) return std::pair<int64_t, int64_t>{offset, INT64_MAX};
    struct stat st;
    if (fstat(fd_, &st) < 0) return PathErrno("read", name_, errno);
    int64_t size = std::max<int64_t>(st.st_size, offset);
    return std::pair<int64_t, int64_t>{size, size};
  }
  off_t hole = ::lseek(fd_, data, SEEK_HOLE);
  if (hole < 0) return std::pair<int64_t, int64_t>{data, INT64_MAX};
  return std::pair<int64_t, int64_t>{data, hole};
}

base::Result<std::pair<int64_t, int64_t>> File::SizeAndAllocated() {
  struct stat st;
  {
    base::ReaderLock fd_lock(fd_mu_);
    if (fd_ < 0) return PathSentinel("stat", name_, kErrClosed);
    if (fstat(fd_, &st) < 0) return PathErrno("stat", name_, errno);
  }
  return std::pair<int64_t, int64_t>{st.st_size, int64_t{st.st_blocks} * 512};
}

void File::LogChecksum(std::string_view algorithm, int64_t bytes) const {
  fs_->log_.Info("checksum", {{"path", name_}, {"algorithm", algorithm}, {"bytes", bytes}});
}

base::Result<std::size_t> File::Write(std::string_view data) {
  return WriteNext(data, -1, data.size());
}

base::Result<std::size_t> File::WriteFrom(int pipe_fd, std::size_t count) {
  // splice(2) can't append, and the position rules need the offset.
  if (!CanWriteFrom() || pipe_fd < 0) return PathErrno("write", name_, EINVAL);
  return WriteNext({}, pipe_fd, count);
}

base::Result<std::size_t> File::WriteNext(std::string_view data, int pipe_fd, std::size_t len) {
  bool refused;
  base::Status quota_err;
  std::pair<std::size_t, int> out{0, 0};
  {
    base::MutexLock pos_lock(pos_mu_);
    // Appending can't reach old data; any other write must stay above it.
    refused = !appending_ && pos_ < floor_;
    if (!refused) {
      base::ReaderLock fd_lock(fd_mu_);
      if (fd_ < 0) return PathSentinel("write", name_, kErrClosed);
      if (fs_->usage_ && appending_) {
        // Appends through several opens of one file would each find the same
        // end and be charged once for two: they take turns.
        base::WriterLock io(*io_);
        struct stat st;
        if (fstat(fd_, &st) < 0) return PathErrno("write", name_, errno);
        VZ_RETURN_IF_ERROR(Fits(st.st_size, len));
        quota_err = Grow("write", st.st_size + static_cast<int64_t>(len));
        if (quota_err.ok()) out = WriteOut(data, pipe_fd, len, pos_);
      } else {
        int64_t at = pos_;
        if (appending_ && fs_->max_size_.load(std::memory_order_relaxed) > 0) {
          struct stat st;
          if (fstat(fd_, &st) < 0) return PathErrno("write", name_, errno);
          at = st.st_size;
        }
        VZ_RETURN_IF_ERROR(Fits(at, len));
        if (fs_->usage_) {
          // Charged and written under the file's shared lock: a shrink, by
          // whichever open, waits for the write and is counted after it.
          base::ReaderLock io(*io_);
          quota_err = Grow("write", at + static_cast<int64_t>(len));
          if (quota_err.ok()) out = WriteOut(data, pipe_fd, len, pos_);
        } else {
          out = WriteOut(data, pipe_fd, len, pos_);
        }
      }
      pos_ += static_cast<int64_t>(out.first);
      if (out.second != 0 && fs_->usage_) Remeasure();
    }
  }
  if (!quota_err.ok()) return Refused(std::move(quota_err));
  if (refused) return fs_->Deny("write", name_);
  CountWritten(static_cast<int64_t>(out.first));
  if (out.second != 0) return PathErrno("write", name_, out.second);
  return out.first;
}

base::Result<std::size_t> File::WriteAt(std::string_view data, int64_t offset) {
  // The kernel appends whatever the offset; the floor and limit tests would
  // be made at the wrong place. Append with Write instead.
  if (appending_ || offset < 0) return PathErrno("write", name_, EINVAL);
  if (offset < floor_ && !data.empty()) return fs_->Deny("write", name_);
  std::pair<std::size_t, int> out;
  base::Status quota_err;
  {
    base::ReaderLock fd_lock(fd_mu_);
    if (fd_ < 0) return PathSentinel("write", name_, kErrClosed);
    VZ_RETURN_IF_ERROR(Fits(offset, data.size()));
    if (fs_->usage_) {
      base::ReaderLock io(*io_);
      quota_err = Grow("write", offset + static_cast<int64_t>(data.size()));
      if (quota_err.ok()) out = WriteOut(data, -1, data.size(), offset);
    } else {
      out = WriteOut(data, -1, data.size(), offset);
    }
    if (out.second != 0 && fs_->usage_) Remeasure();
  }
  if (!quota_err.ok()) return Refused(std::move(quota_err));
  CountWritten(static_cast<int64_t>(out.first));
  if (out.second != 0) return PathErrno("write", name_, out.second);
  return out.first;
}

base::Result<int64_t> File::Seek(int64_t offset, int whence) {
  base::MutexLock pos_lock(pos_mu_);
  base::ReaderLock fd_lock(fd_mu_);
  if (fd_ < 0) return PathSentinel("seek", name_, kErrClosed);
  if (dir_) {
    // Rewinding a folder starts its listing again.
    off_t r = ::lseek(fd_, offset, whence);
    if (r < 0) return PathErrno("seek", name_, errno);
    if (dir_reader_) dir_reader_->Reset();
    pos_ = r;
    return pos_;
  }
  int64_t base;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = pos_;
      break;
    case SEEK_END: {
      struct stat st;
      if (fstat(fd_, &st) < 0) return PathErrno("seek", name_, errno);
      base = st.st_size;
      break;
    }
    default:
      return PathErrno("seek", name_, EINVAL);
  }
  int64_t pos;
  if (__builtin_add_overflow(base, offset, &pos) || pos < 0) {
    return PathErrno("seek", name_, EINVAL);
  }
  pos_ = pos;
  return pos_;
}

base::Status File::Truncate(int64_t size) {
  if (size < 0) return PathErrno("truncate", name_, EINVAL);
  if (size < floor_) return fs_->Deny("truncate", name_);
  VZ_RETURN_IF_ERROR(Fits(size, 0));
  int err = 0;
  {
    base::ReaderLock fd_lock(fd_mu_);
    if (fd_ < 0) return PathSentinel("truncate", name_, kErrClosed);
    if (!ref_.tracked()) {
      if (::ftruncate(fd_, size) < 0) err = errno;
    } else {
      // Alone on the file: the size is changed from the one counted, which
      // follows every change made through any open of it.
      base::WriterLock io(*io_);
      const int64_t was = fs_->usage_->Counted(ref_);
      if (size > was && !fs_->usage_->Grow(ref_, size, fs_->quota_)) {
        over_quota_.store(true, std::memory_order_relaxed);
        err = EDQUOT;
      } else if (::ftruncate(fd_, size) < 0) {
        err = errno;
        struct stat st;
        if (fstat(fd_, &st) == 0) fs_->usage_->Resized(ref_, st.st_size);
      } else {
        fs_->usage_->Resized(ref_, size);
      }
    }
  }
  if (err == 0) changed_.store(true, std::memory_order_relaxed);
  if (err == EDQUOT) return Refused(PathSentinel("truncate", name_, kErrQuotaExceeded));
  if (err != 0) return PathErrno("truncate", name_, err);
  return base::OkStatus();
}

base::Status File::Sync() {
  base::ReaderLock fd_lock(fd_mu_);
  if (fd_ < 0) return PathSentinel("sync", name_, kErrClosed);
  if (::fsync(fd_) < 0) return PathErrno("sync", name_, errno);
  return base::OkStatus();
}

base::Result<FileInfo> File::Stat() {
  struct stat st;
  {
    base::ReaderLock fd_lock(fd_mu_);
    if (fd_ < 0) return PathSentinel("stat", name_, kErrClosed);
    if (fstat(fd_, &st) < 0) return PathErrno("stat", name_, errno);
  }
  return internal::InfoFromStat(std::string(internal::BaseName(local_)), st);
}

base::Result<std::vector<FileInfo>> File::Readdir(int count) {
  if (!dir_) return PathErrno("readdir", name_, ENOTDIR);
  std::vector<FileInfo> out;
  int rc;
  {
    base::MutexLock pos_lock(pos_mu_);
    base::ReaderLock fd_lock(fd_mu_);
    if (fd_ < 0) return PathSentinel("readdir", name_, kErrClosed);
    if (!dir_reader_) dir_reader_ = std::make_unique<internal::DirReader>();
    rc = dir_reader_->Read(fd_, count, out);
  }
  if (rc < 0) return PathErrno("readdir", name_, -rc);
  return out;
}

base::Result<std::size_t> File::SendTo(int out_fd, int64_t offset, std::size_t count) {
  if (offset < 0) return PathErrno("send", name_, EINVAL);
  ssize_t n;
  {
    base::ReaderLock fd_lock(fd_mu_);
    if (fd_ < 0) return PathSentinel("send", name_, kErrClosed);
    off_t off = offset;
    do {
      n = ::sendfile(out_fd, fd_, &off, count);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) return PathErrno("send", name_, errno);
  CountRead(n);
  return static_cast<std::size_t>(n);
}

void File::TransferError(base::Status err) {
  if (err.ok()) return;
  base::MutexLock lock(failed_mu_);
  failed_ = std::move(err);
}

base::Status File::Close() {
  base::MutexLock lock(close_mu_);
  if (!closed_) {
    closed_ = true;
    close_err_ = DoClose();
  }
  return close_err_;
}

Checker::Verdict File::Check() {
  // A descriptor of its own: read-only, at offset 0 whatever this one's
  // offset is, and safe to hand to another process.
  char proc[48];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
  int rfd = ::open(proc, O_RDONLY | O_CLOEXEC);
  if (rfd < 0) return {false, "scan failed: reopening the upload: " + std::string(strerror(errno)), ""};
  struct stat st;
  int64_t bytes = fstat(rfd, &st) == 0 ? st.st_size : written_.load();
  Checker::Verdict v = fs_->checker_->Check(rfd, bytes, name_);
  if (!v.publish) fs_->checker_->Reject(rfd, name_);
  ::close(rfd);
  return v;
}

void File::CloseThen(std::function<void(base::Status)> done) {
  if (!ChecksOnClose()) {
    done(Close());
    return;
  }
  auto self = shared_from_this();
  fs_->checker_->Run([self, done = std::move(done)] { done(self->Close()); });
}

base::Status File::DoClose() {
  struct stat st;
  bool identified = false;
  int rc;
  base::Status failed;
  {
    base::MutexLock lock(failed_mu_);
    failed = failed_;
  }
  const bool broken = too_large_.load() || over_quota_.load() || !failed.ok();
  int published = 0;
  Checker::Verdict verdict;
  {
    // Waits for reads and writes in flight, so none can reach a descriptor
    // number that the system has already given to another open.
    base::WriterLock fd_lock(fd_mu_);
    if (staged_) {
      // Whatever went wrong, the old file (or no file) stays in place.
      // A copy that nothing was written to is the file as it is: publishing
      // it would only undo what others did meanwhile.
      const bool unchanged = copy_ && !changed_.load();
      if (!broken && !unchanged && fs_->checker_) verdict = Check();
      if (!broken && !unchanged && verdict.publish) published = fs_->Publish(*this, fd_);
      if (!broken && (unchanged || !verdict.publish)) fs_->Discard(*this, fd_);
      if (broken || published < 0) fs_->Discard(*this, fd_);
    } else {
      const bool remove = (too_large_.load() || over_quota_.load()) && fresh_;
      identified = remove && fstat(fd_, &st) == 0;
    }
    rc = ::close(std::exchange(fd_, -1));
    if (parent_fd_ >= 0) ::close(std::exchange(parent_fd_, -1));
  }
  if (ref_.tracked()) fs_->usage_->Untrack(ref_);
  if (quiet_) return base::OkStatus();
  base::Status err = rc < 0 ? PathErrno("close", name_, errno) : base::OkStatus();
  if (!verdict.publish) {
    const int64_t bytes = written_.load();
    std::vector<base::Attr> attrs = {{"path", name_}, {"bytes", bytes}, {"reason", verdict.reason}};
    if (!verdict.signature.empty()) attrs.push_back({"signature", verdict.signature});
    fs_->log_.Log(base::Level::kWarn, "upload_rejected", attrs);
    fs_->ReleaseSlot();
    std::string why = "upload rejected: " + verdict.reason;
    if (!verdict.signature.empty()) why += " (" + verdict.signature + ")";
    return base::WithErrno(base::Error(kErrUploadRejected, std::move(why)), EACCES);
  }
  if (published < 0) {
    // Replacing needs Delete, asked again now that the name is taken.
    err = published == -EEXIST && !fs_->perms_.Delete ? fs_->Deny("close", name_)
                                                       : PathErrno("close", name_, -published);
    fs_->log_.Warn("upload_failed",
                   {{"path", name_}, {"bytes", written_.load()}, {"error", err.message()}});
    fs_->ReleaseSlot();
    return err;
  }
  if (!dir_ && !checksum_) {
    const int64_t bytes = writing_ ? written_.load() : read_.load();
    const base::Logger& log = fs_->log_;
    if (too_large_.load() || over_quota_.load()) {
      if (identified) fs_->RemoveFresh(local_, st);
      const base::Sentinel& why = too_large_.load() ? kErrFileTooLarge : kErrQuotaExceeded;
      log.Warn(writing_ ? "upload_failed" : "download_failed",
               {{"path", name_}, {"bytes", bytes}, {"error", why.message()}});
    } else if (!failed.ok()) {
      log.Warn(writing_ ? "upload_failed" : "download_failed",
               {{"path", name_}, {"bytes", bytes}, {"error", failed.message()}});
    } else {
      if (fs_->meter_) fs_->meter_->FileDone();
      log.Info(writing_ ? "upload" : "download", {{"path", name_}, {"bytes", bytes}});
    }
  }
  if (transfer_ && fs_->meter_) fs_->meter_->TransferEnded(transfer_.get());
  fs_->ReleaseSlot();
  return err;
}

}  // namespace varuzozor::vfs
