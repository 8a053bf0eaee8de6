// An exclusive lock between processes on a lock file (open file description
// locks, so two opens in one process exclude each other too).
// Uses: POSIX. Thread safety: a FileLock belongs to one thread.
#pragma once

#include <chrono>
#include <string>

#include "base/status.h"

namespace varuzozor::audit {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;

  // Locks the first byte of `path` (created 0600 if missing), trying every
  // 5 ms for up to `wait`. A lock still held by another after that is the
  // error "audit trail: another node holds the lock".
  static base::Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds wait);
  // Closing the file releases the lock.
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace varuzozor::audit
