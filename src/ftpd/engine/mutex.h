// Locks that clang's thread-safety analysis understands, for the FTP engine.
//
// Owns: Mutex and MutexLock of this module, and the VZ_GUARDED_BY/VZ_REQUIRES
// family of macros (defined token for token as elsewhere in the tree, so
// headers that define them too can be included together).
// Uses: the standard library only. Thread safety: as std::mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VZ_TSA(x) __attribute__((x))
#else
#define VZ_TSA(x)
#endif

#define VZ_CAPABILITY(x) VZ_TSA(capability(x))
#define VZ_SCOPED_CAPABILITY VZ_TSA(scoped_lockable)
#define VZ_GUARDED_BY(x) VZ_TSA(guarded_by(x))
#define VZ_PT_GUARDED_BY(x) VZ_TSA(pt_guarded_by(x))
#define VZ_REQUIRES(...) VZ_TSA(requires_capability(__VA_ARGS__))
#define VZ_EXCLUDES(...) VZ_TSA(locks_excluded(__VA_ARGS__))
#define VZ_ACQUIRE(...) VZ_TSA(acquire_capability(__VA_ARGS__))
#define VZ_RELEASE(...) VZ_TSA(release_capability(__VA_ARGS__))

namespace varuzozor::ftpd::engine {

class VZ_CAPABILITY("mutex") Mutex {
 public:
  void Lock() VZ_ACQUIRE() { mu_.lock(); }
  void Unlock() VZ_RELEASE() { mu_.unlock(); }
  // For std::condition_variable_any.
  void lock() VZ_ACQUIRE() { mu_.lock(); }
  void unlock() VZ_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class VZ_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VZ_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() VZ_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace varuzozor::ftpd::engine
