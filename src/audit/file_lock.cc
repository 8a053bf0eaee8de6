#include "audit/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace varuzozor::audit {

base::Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
  FileLock lock;
  lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock.fd_ < 0) return base::ErrnoError("open " + path, errno);
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (::fcntl(lock.fd_, F_OFD_SETLK, &fl) == 0) return lock;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EACCES) return base::ErrnoError("lock " + path, err);
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Error("audit trail: another node holds the lock");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FileLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace varuzozor::audit
