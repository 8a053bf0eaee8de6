#include "hooks/queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace varuzozor::hooks {

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) close(fd_);
}

void StopSignal::Stop() {
  {
    base::MutexLock l(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
  uint64_t one = 1;
  if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
}

bool StopSignal::Stopped() const {
  base::MutexLock l(mu_);
  return stopped_;
}

bool StopSignal::SleepFor(std::chrono::steady_clock::duration d) {
  auto until = std::chrono::steady_clock::now() + d;
  base::MutexLock l(mu_);
  while (!stopped_ && std::chrono::steady_clock::now() < until) cv_.wait_until(mu_, until);
  return stopped_;
}

}  // namespace varuzozor::hooks
