// The check of every complete upload before it is published.
//
// Owns: the clamd client (the file's descriptor passed with zFILDES over a
// unix socket, its content streamed with zINSTREAM over TCP or where clamd
// can't take a descriptor), the scan command (run by the rules of event
// commands: an argument vector and no shell, its own process group, killed
// at the time limit; exit 0 clean, 1 infected, anything else an error), the
// policy of the scan section (max_mb, refuse_unscanned, on_error,
// quarantine), and the bounded pool the scans run on (one thread per core
// unless told otherwise). The confined file system asks it through
// vfs::Checker at the close of an atomic upload.
// Uses: base, config, vfs, hooks (the program runner). Thread safety: a
// Scanner may be used from any thread; each scan holds one pool thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "vfs/vfs.h"

namespace varuzozor::scan {

// What one scan found.
struct Result {
  enum Kind { kClean, kInfected, kError };
  Kind kind = kError;
  std::string signature;  // kInfected: the name of what was found
  std::string error;      // kError: why there is no answer
};

// Scans the file open on `fd` (read from offset 0) with the clamd at
// `address` ("unix:/path" or "tcp:host:port") within `limit`.
Result ScanWithClamd(const std::string& address, int fd, std::chrono::milliseconds limit);
// Runs `argv` (argv[0] an absolute path; an argument "{path}" becomes a path
// of the file open on `fd`) within `limit`.
Result ScanWithCommand(const std::vector<std::string>& argv, int fd,
                       std::chrono::milliseconds limit);

class Scanner : public vfs::Checker {
 public:
  // `quarantine_dir` receives refused files when cfg.quarantine is set;
  // `threads` 0: one per core.
  Scanner(config::ScanConfig cfg, std::string quarantine_dir, int threads = 0);
  ~Scanner() override;
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  void Run(std::function<void()> job) override;
  Verdict Check(int fd, int64_t bytes, std::string_view path) override;
  void Reject(int fd, std::string_view path) override;

 private:
  struct Pool;
  const config::ScanConfig cfg_;
  const std::string quarantine_dir_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace varuzozor::scan
