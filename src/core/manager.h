// The Manager: the one object that owns an installation's state while the
// program runs.
//
// Owns: the stored configuration (as in the file) and the running
// configuration derived from it (defaults filled in), the running server set
// and its failure watcher, the connection guard (created once, reconfigured in
// place), the dashboard counters, the event buffer's notification, and the
// queue of failure notices that the run command watches.
// Uses: base, config, logbuf, guard, session, server.
//
// Thread safety: every public operation may be called from any thread; one
// lock (mu_) guards the state. Lock order, outermost first: mu_, the event
// buffer's lock, the counters' lock. Records are logged while mu_ is held,
// so nothing on the logging path (buffer, notification, counters) may take
// mu_. Server sets are stopped under mu_; their watcher threads take mu_ and
// are therefore joined only after mu_ is released.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "core/dashboard.h"
#include "core/version.h"
#include "guard/guard.h"
#include "logbuf/buffer.h"
#include "server/server.h"
#include "session/session.h"

namespace varuzozor::core {

struct ServerStatus {
  std::string Protocol;
  // While running: the address the listener has; otherwise the configured one.
  std::string Address;
  bool Running = false;
  bool Disabled = false;
  int64_t Sessions = 0;
};

struct Status {
  std::string Version;
  bool Running = false;
  std::optional<base::SysTime> Since;  // only while running
  std::string Error;                   // the last start or server failure
  std::vector<ServerStatus> Servers;   // one per configured server, in order
};

// {"protocol", "address", "running", "disabled", "sessions"}.
boost::json::object ToJson(const ServerStatus& status);
// {"version", "running", "since" (omitted when absent), "error" (omitted when
// empty), "servers"}.
boost::json::object ToJson(const Status& status);

// What tests replace; the program passes nothing.
struct ManagerOptions {
  server::Builder build = server::Build;
};

class Manager {
 public:
  // A Manager for the loaded configuration at `path`; nothing starts and no
  // file is opened.
  static std::unique_ptr<Manager> New(std::string path, config::Config cfg, base::Logger log,
                                      ManagerOptions options = {});
  // Closes if Close has not run.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // This computer's name in a failover cluster; empty means the host name.
  void SetNode(std::string node) VZ_EXCLUDES(mu_);
  // Marks the servers wanted and starts them unless they run. A failure is
  // returned, logged ("start_failed") and kept for Status until the next
  // successful start or a stop.
  base::Status Start() VZ_EXCLUDES(mu_);
  // Marks the servers not wanted and stops them; OK when nothing runs.
  base::Status Stop() VZ_EXCLUDES(mu_);
  // Once, at the end: stops what still runs and detaches from the event
  // buffer. Start fails afterwards.
  void Close() VZ_EXCLUDES(mu_);
  // What runs, against the stored configuration.
  core::Status Status() const VZ_EXCLUDES(mu_);

  // Failure notices of running servers, at most one waiting; the run command
  // ends the program on one when there is no administration page.
  server::ErrorQueue& Failed() { return failed_; }
  // The connection guard, for reports and unblocking.
  guard::Guard& Guard() { return guard_; }

  // Attaches the event buffer: every new entry is counted, and the buffer's
  // size and event files follow the running configuration's log section.
  void KeepLogs(std::shared_ptr<logbuf::Buffer> logs) VZ_EXCLUDES(mu_);
  // The counters of the current (or last) run of the servers.
  core::Stats Stats() const VZ_EXCLUDES(mu_);
  // The 30 newest file events still in the buffer, newest first.
  std::vector<FileEvent> RecentFiles() const VZ_EXCLUDES(mu_);
  // The live sessions of every running server; empty while stopped.
  std::vector<session::Info> Sessions() const VZ_EXCLUDES(mu_);
  // Cuts one session; false when it is unknown or nothing runs.
  bool Disconnect(const std::string& id) VZ_EXCLUDES(mu_);

 private:
  Manager(std::string path, config::Config cfg, base::Logger log, ManagerOptions options);

  // Makes cfg the stored configuration and derives the running one; then
  // hands the new settings to the guard and the event buffer. Changes of the
  // stored configuration call this with the servers stopped.
  void Reconfigure(config::Config cfg) VZ_REQUIRES(mu_);
  base::Status StartLocked() VZ_REQUIRES(mu_);
  base::Status StopLocked() VZ_REQUIRES(mu_);
  void KeepLogsLocked() VZ_REQUIRES(mu_);
  // Runs on its own thread, one per started set, until `stop`.
  void Watch(std::shared_ptr<server::Server> set, std::stop_token stop) VZ_EXCLUDES(mu_);

  const std::string path_;
  const base::Logger log_;
  const server::Builder build_;
  server::ErrorQueue failed_{1};
  guard::Guard guard_;
  Counters stats_;

  mutable base::Mutex mu_;
  std::shared_ptr<logbuf::Buffer> logs_ VZ_GUARDED_BY(mu_);
  config::Config cfg_ VZ_GUARDED_BY(mu_);
  config::Config run_ VZ_GUARDED_BY(mu_);
  std::shared_ptr<server::Server> srv_ VZ_GUARDED_BY(mu_);
  std::jthread watcher_ VZ_GUARDED_BY(mu_);  // of srv_; its stop token is the stopping signal
  std::vector<std::jthread> retired_ VZ_GUARDED_BY(mu_);  // stopped watchers, joined without mu_
  base::SysTime since_ VZ_GUARDED_BY(mu_){};
  std::string last_err_ VZ_GUARDED_BY(mu_);
  std::string node_ VZ_GUARDED_BY(mu_);
  bool wanted_ VZ_GUARDED_BY(mu_) = false;
  bool closed_ VZ_GUARDED_BY(mu_) = false;
};

}  // namespace varuzozor::core
