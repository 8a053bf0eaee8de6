// A FileSystem over a temporary folder, for the engine's tests only. It maps
// the engine's clean virtual paths below a root folder and follows links
// anywhere: it is NOT a security boundary (the real confinement is the
// driver's). It records how each transfer file ended.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "ftpd/engine/engine.h"

namespace varuzozor::ftpd::engine::testing {

// What the closes of transfer files reported, in order: "ok /path" or
// "failed /path: error".
class CloseLog {
 public:
  void Add(std::string line) VZ_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const VZ_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return lines_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ VZ_GUARDED_BY(mu_);
};

// How many times any test file sent itself with sendfile (File::SendTo).
int SendToCalls();

// slow_writes: every write and every positioned read sleeps this long first
// (a disk that is behind).
std::shared_ptr<FileSystem> NewTestFS(std::string root, std::shared_ptr<CloseLog> log,
                                      std::chrono::milliseconds slow_writes = {});

}  // namespace varuzozor::ftpd::engine::testing
