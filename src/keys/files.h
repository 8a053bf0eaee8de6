// The data folder's key files: private folders and files, the lock that makes
// creating them one step between processes.
//
// Uses: base, POSIX. Thread safety: free functions; a KeyLock is held by one
// thread and serializes against every other holder, in this process or another.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace varuzozor::keys::internal {

// The lock file in the data folder, created when first needed, never removed.
inline constexpr char kLockFile[] = "keys.lock";

// Creates `dir` and its missing parents with mode 0700; folders that exist
// are left as they are.
base::Status MakePrivateFolders(const std::string& dir);

// An exclusive lock on the data folder's key files, held until destroyed.
// It is an open-file-description lock, so two threads of one process
// exclude each other as two processes do.
class KeyLock {
 public:
  // Waits for the lock; creates the folder and the lock file as needed.
  static base::Result<KeyLock> Take(const std::string& data_dir);
  KeyLock(KeyLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  KeyLock& operator=(KeyLock&&) = delete;
  KeyLock(const KeyLock&) = delete;
  ~KeyLock();

 private:
  explicit KeyLock(int fd) : fd_(fd) {}
  int fd_;
};

// Writes a private key file (mode exactly 0600, folders 0700). With
// `replace` false, an existing file is kept and the result is EEXIST.
base::Status WriteKeyFile(const std::string& path, std::string_view data, bool replace);

}  // namespace varuzozor::keys::internal
