// A fixed set of threads that run posted jobs in the order they came.
//
// Owns: WorkPool (threads and their queue) and the size of a pool for work
// that is all CPU. The queue is not bounded here: callers bound what they
// post (one step per job under way, and a bounded number of jobs).
// Uses: the standard library. Thread safety: Post may be called from any
// thread, also from a job; the destructor runs the jobs already queued and
// joins the threads, and must not run on one of them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace varuzozor::base {

class WorkPool {
 public:
  // `threads` below 1 gives 1. `name` names the threads (at most 15 bytes
  // show in ps and top).
  WorkPool(int threads, std::string name);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues fn to run on one of the threads.
  void Post(std::function<void()> fn) VZ_EXCLUDES(mu_);
  int threads() const { return static_cast<int>(threads_.size()); }

 private:
  void Run() VZ_EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_ VZ_GUARDED_BY(mu_);
  bool stopping_ VZ_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

// The cores this process may run on (its CPU affinity), at least 1.
int UsableCores();
// Threads for a pool of CPU-bound work that must leave the machine room for
// everything else: half the cores, at least 1 and at most 8.
int HalfTheCores(int cores);

}  // namespace varuzozor::base
