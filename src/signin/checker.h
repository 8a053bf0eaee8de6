// The password checks of the protocols that wait for them without a thread
// of their own (FTP and FTPS): a pool of threads sized from the machine and
// a bounded queue in front of it.
//
// A bcrypt comparison costs tens of milliseconds of one core, so a burst of
// sign-ins is worth queueing only as far as the clients still wait for the
// answers: a queued check asks whether its client has gone before it runs,
// and one whose client has gone is dropped unrun. Stop drops what is queued
// and waits only for the checks already running.
//
// Uses: base. Thread safety: every method may be called from any thread, also
// from inside a check; a check runs on one of the pool's threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace varuzozor::signin {

// The threads a pool of password checks gets on this machine: one for each
// processor this process may run on, at most 64.
int CheckThreadsForMachine();

class Checker {
 public:
  struct Options {
    int threads = 0;        // 0: CheckThreadsForMachine()
    std::size_t queue = 0;  // checks waiting at most; 0: kQueuePerThread per thread
  };
  // A queued check is one small record (names, a password, callbacks), so
  // thousands cost little memory; they stand for minutes of bcrypt per
  // thread, longer than any client waits, and what waits beyond that is
  // refused at once rather than answered too late.
  static constexpr std::size_t kQueuePerThread = 4096;

  // One check. `gone` (may be empty) tells whether its client has left;
  // exactly one of `run` and `drop` is called, once: `drop` when the client
  // had left before the check's turn, when the queue was full, or when the
  // checker stopped first.
  struct Job {
    std::function<bool()> gone;
    std::function<void()> run;
    std::function<void()> drop;
  };

  explicit Checker(Options opts);
  ~Checker();  // Stop
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Queues a check; the threads start with the first. A full queue or a
  // stopped checker drops it here, on the caller's thread.
  void Post(Job job) VZ_EXCLUDES(mu_);
  // Drops every queued check and waits for the running ones; later posts
  // are dropped. Idempotent.
  void Stop() VZ_EXCLUDES(mu_);

  int threads() const { return threads_; }
  std::size_t queue_limit() const { return queue_limit_; }

 private:
  void Work() VZ_EXCLUDES(mu_);

  const int threads_;
  const std::size_t queue_limit_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> queue_ VZ_GUARDED_BY(mu_);
  bool stopping_ VZ_GUARDED_BY(mu_) = false;
  std::vector<std::thread> pool_ VZ_GUARDED_BY(mu_);
  // Stop joins the threads one caller at a time.
  std::mutex join_mu_;
};

}  // namespace varuzozor::signin
