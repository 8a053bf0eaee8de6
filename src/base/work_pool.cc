/*
 * Runs queued jobs on a fixed set of threads: Post appends under the lock and wakes one waiter,
 * and each thread takes the oldest job and runs it unlocked. On destruction the threads empty the
 * queue before they return.
 */
#include "base/work_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <utility>

namespace varuzozor::base {

WorkPool::WorkPool(int threads, std::string name) {
  threads = std::max(threads, 1);
  // Linux refuses a thread name of more than 15 bytes, so a longer one is cut instead of being
  // lost.
  name.resize(std::min<std::size_t>(name.size(), 15));
  threads_.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { Run(); });
    pthread_setname_np(threads_.back().native_handle(), name.c_str());
  }
}

WorkPool::~WorkPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkPool::Post(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void WorkPool::Run() {
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lock(mu_);
      while (queue_.empty() && !stopping_) cv_.wait(mu_);
      if (queue_.empty()) return;  // stopping, and nothing left to run
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // The lock is released by now, so a job may itself call Post.
    fn();
  }
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

int HalfTheCores(int cores) { return std::clamp(cores / 2, 1, 8); }

}  // namespace varuzozor::base
