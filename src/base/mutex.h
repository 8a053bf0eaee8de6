// Locks that clang's thread-safety analysis understands.
//
// Owns: Mutex/MutexLock and SharedMutex/ReaderLock/WriterLock, and the
// VZ_GUARDED_BY/VZ_REQUIRES family of macros that annotate the fields and
// functions they protect. Mutex also has the standard's lower-case lock/unlock,
// so std::condition_variable_any can wait on it.
// Uses: the standard library only.
// Thread safety: as std::mutex and std::shared_mutex.
#pragma once

#include <mutex>
#include <shared_mutex>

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
#define VZ_REQUIRES_SHARED(...) VZ_TSA(requires_shared_capability(__VA_ARGS__))
#define VZ_ACQUIRE_SHARED(...) VZ_TSA(acquire_shared_capability(__VA_ARGS__))
#define VZ_RELEASE_SHARED(...) VZ_TSA(release_shared_capability(__VA_ARGS__))
#define VZ_RELEASE_GENERIC(...) VZ_TSA(release_generic_capability(__VA_ARGS__))
#define VZ_TRY_ACQUIRE(...) VZ_TSA(try_acquire_capability(__VA_ARGS__))

namespace varuzozor::base {

class VZ_CAPABILITY("mutex") Mutex {
 public:
  void Lock() VZ_ACQUIRE() { mu_.lock(); }
  void Unlock() VZ_RELEASE() { mu_.unlock(); }
  // Takes the lock only when that needs no waiting.
  bool TryLock() VZ_TRY_ACQUIRE(true) { return mu_.try_lock(); }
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

// Many users at once, or one owner alone (used where a descriptor may be
// closed while other threads still use it).
class VZ_CAPABILITY("shared mutex") SharedMutex {
 public:
  void Lock() VZ_ACQUIRE() { mu_.lock(); }
  void Unlock() VZ_RELEASE() { mu_.unlock(); }
  void LockShared() VZ_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() VZ_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class VZ_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) VZ_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() VZ_RELEASE_GENERIC() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

class VZ_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) VZ_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() VZ_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace varuzozor::base
