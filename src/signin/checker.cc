#include "signin/checker.h"

#include <algorithm>

#include "base/work_pool.h"

namespace varuzozor::signin {

namespace {

constexpr int kMaxThreads = 64;

}  // namespace

int CheckThreadsForMachine() {
  // No processor is kept back for the connections: their threads sleep until
  // a client speaks and then get a processor at once over the checks, which
  // never sleep (a signed-in client's NOOP answered in a few milliseconds at
  // most during a storm of sign-ins that kept every processor busy), while a
  // processor kept back would cost a storm its share of the machine.
  return std::clamp(base::UsableCores(), 1, kMaxThreads);
}

Checker::Checker(Options opts)
    : threads_(std::clamp(opts.threads > 0 ? opts.threads : CheckThreadsForMachine(), 1,
                          kMaxThreads)),
      queue_limit_(opts.queue > 0 ? opts.queue
                                  : kQueuePerThread * static_cast<std::size_t>(threads_)) {}

Checker::~Checker() { Stop(); }

void Checker::Post(Job job) {
  {
    base::MutexLock lock(mu_);
    if (!stopping_ && queue_.size() < queue_limit_) {
      if (pool_.empty()) {
        pool_.reserve(static_cast<std::size_t>(threads_));
        for (int i = 0; i < threads_; ++i) pool_.emplace_back([this] { Work(); });
      }
      queue_.push_back(std::move(job));
      cv_.notify_one();
      return;
    }
  }
  if (job.drop) job.drop();
}

void Checker::Stop() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(pool_);
    cv_.notify_all();
  }
  for (Job& job : dropped) {
    if (job.drop) job.drop();
  }
  std::lock_guard join(join_mu_);
  for (std::thread& t : threads) {
    // A check may stop its own checker; its thread then ends by itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void Checker::Work() {
  while (true) {
    Job job;
    {
      base::MutexLock lock(mu_);
      while (!stopping_ && queue_.empty()) cv_.wait(mu_);
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job.gone && job.gone()) {
      if (job.drop) job.drop();
    } else if (job.run) {
      job.run();
    }
  }
}

}  // namespace varuzozor::signin
