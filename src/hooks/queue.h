// A bounded queue between the event buffer's notification and a delivery
// task, the stop signal of such a task, and the latch that says it ended.
//
// TryPush never waits and never allocates: the slots are made when the queue
// is, so the notification path (which runs inside the buffer's lock) only
// copies a reference and wakes the consumer.
// Uses: base. Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace varuzozor::hooks {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : slots_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends unless the queue is full, closed or stopped; false then.
  bool TryPush(T item) VZ_EXCLUDES(mu_) {
    {
      base::MutexLock l(mu_);
      if (closed_ || stopped_ || size_ == slots_.size()) return false;
      slots_[(head_ + size_) % slots_.size()] = std::move(item);
      ++size_;
    }
    cv_.notify_one();
    return true;
  }

  enum class Wait { kItem, kClosed, kStopped, kTimeout };

  // Waits until an item is there (moved into *out), the queue is closed and
  // empty, Stop is called, or `deadline` passes (when given).
  Wait Pop(T* out, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
      VZ_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    for (;;) {
      if (stopped_) return Wait::kStopped;
      if (size_ > 0) {
        *out = std::move(slots_[head_]);
        slots_[head_] = T();
        head_ = (head_ + 1) % slots_.size();
        --size_;
        return Wait::kItem;
      }
      if (closed_) return Wait::kClosed;
      if (deadline) {
        if (cv_.wait_until(mu_, *deadline) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= *deadline && size_ == 0 && !stopped_ && !closed_) {
          return Wait::kTimeout;
        }
      } else {
        cv_.wait(mu_);
      }
    }
  }

  // Sleeps for `d` unless Stop comes first; true when stopped.
  bool SleepFor(std::chrono::steady_clock::duration d) VZ_EXCLUDES(mu_) {
    auto until = std::chrono::steady_clock::now() + d;
    base::MutexLock l(mu_);
    while (!stopped_ && std::chrono::steady_clock::now() < until) cv_.wait_until(mu_, until);
    return stopped_;
  }

  // No more items are taken; the consumer drains what is queued.
  void Close() VZ_EXCLUDES(mu_) {
    {
      base::MutexLock l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Ends every wait at once; queued items are abandoned.
  void Stop() VZ_EXCLUDES(mu_) {
    {
      base::MutexLock l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool Stopped() const VZ_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return stopped_;
  }
  std::size_t Size() const VZ_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return size_;
  }

 private:
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<T> slots_ VZ_GUARDED_BY(mu_);
  std::size_t head_ VZ_GUARDED_BY(mu_) = 0;
  std::size_t size_ VZ_GUARDED_BY(mu_) = 0;
  bool closed_ VZ_GUARDED_BY(mu_) = false;
  bool stopped_ VZ_GUARDED_BY(mu_) = false;
};

// A stop signal that threads can sleep on, and that poll(2) can watch.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Stop() VZ_EXCLUDES(mu_);
  bool Stopped() const VZ_EXCLUDES(mu_);
  // Sleeps for `d` unless Stop comes first; true when stopped.
  bool SleepFor(std::chrono::steady_clock::duration d) VZ_EXCLUDES(mu_);
  // Readable once stopped.
  int fd() const { return fd_; }

 private:
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  bool stopped_ VZ_GUARDED_BY(mu_) = false;
  int fd_;
};

// Set once by a delivery task when it has ended; Close waits on it with a
// deadline before giving up on the task.
class DoneLatch {
 public:
  void Set() VZ_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    done_ = true;
    cv_.notify_all();
  }
  // Whether it was set by `deadline`.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) VZ_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    while (!done_) {
      if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) return done_;
    }
    return true;
  }
  bool IsSet() VZ_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return done_;
  }

 private:
  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool done_ VZ_GUARDED_BY(mu_) = false;
};

}  // namespace varuzozor::hooks
