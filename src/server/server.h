// The server set: every enabled file server of one running configuration,
// started together, reported together and stopped together.
//
// Owns: the Listener interface that each file server implements (the seam
// where tests put a fake), one slot per configured server entry (empty for a
// disabled or skipped one), the serving threads, and the queue on which a
// server whose accept loop ends with an error reports it. All servers of a
// set share one account store (with directory sign-in when the configuration
// has an ldap section that is on) behind one sign-in door, and the program's
// connection guard. A set is never restarted: a new configuration gets a new
// set.
// Uses: base, config, auth, ldapauth, session, keys, guard, signin, sftpd, ftpd.
// Thread safety: Start and Stop may run on any thread; Stop runs once and
// later calls return its first result. Addr, Sessions, SessionList and
// Disconnect may be called from any thread at any time (the slots are fixed
// once Start returns; the servers lock for themselves). ErrorQueue is safe
// for any number of producers and consumers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/status.h"
#include "config/config.h"
#include "guard/guard.h"
#include "rate/rate.h"
#include "session/session.h"
#include "signin/signin.h"

namespace varuzozor::server {

// One file server as the set drives it: Listen, then Serve on a thread of its
// own until Stop.
class Listener {
 public:
  virtual ~Listener() = default;
  // The listening address as host:port text; "" before Listen.
  virtual std::string Addr() const = 0;
  // Cuts the session with this id; whether there was one.
  virtual bool Disconnect(const std::string& id) = 0;
  // Binds the configured address.
  virtual base::Status Listen() = 0;
  // Accepts until Stop (then OK) or until an error ends accepting.
  virtual base::Status Serve() = 0;
  // The live sessions (their `Server` field is set by the set).
  virtual std::vector<session::Info> SessionList() const = 0;
  virtual int64_t Sessions() const = 0;
  // Stops accepting and ends every connection; Serve then returns.
  virtual base::Status Stop() = 0;
};

// A queue of errors with a fixed room; adding never waits.
class ErrorQueue {
 public:
  explicit ErrorQueue(std::size_t capacity) : capacity_(capacity) {}
  ErrorQueue(const ErrorQueue&) = delete;
  ErrorQueue& operator=(const ErrorQueue&) = delete;

  // Adds `error` when there is room; false when it was dropped.
  bool Offer(base::Status error) VZ_EXCLUDES(mu_);
  // Waits for the oldest error and takes it; none once `stop` is requested.
  std::optional<base::Status> Wait(std::stop_token stop) VZ_EXCLUDES(mu_);
  // The oldest error without waiting, or none.
  std::optional<base::Status> TryTake() VZ_EXCLUDES(mu_);

 private:
  const std::size_t capacity_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<base::Status> items_ VZ_GUARDED_BY(mu_);
};

// What building one server of the set needs.
struct BuildArgs {
  const config::ServerConfig& entry;
  std::string root_dir;
  std::string data_dir;
  guard::Guard* guard = nullptr;  // admits connections; may be null
  base::Logger log;
  std::shared_ptr<const signin::Door> door;  // the set's sign-in door
};

// Makes the server of one entry, not yet listening.
using Builder = std::function<base::Result<std::unique_ptr<Listener>>(const BuildArgs&)>;


// The real servers: SFTP with the host key of the data folder (or the entry's
// own file); FTP and FTPS on the FTP engine, FTPS with the certificate of the
// data folder (or the entry's own pair); any other protocol the error
// unknown protocol "<name>".
base::Result<std::unique_ptr<Listener>> Build(const BuildArgs& args);

class Server {
 public:
  // Checks the root folder, builds the account store (with the directory
  // client of cfg.ldap when that is on), and builds and starts
  // listening every enabled entry of `cfg.servers` in order; then serves each
  // on a thread of its own. On any failure the servers started so far are
  // stopped again and nothing stays open. Every server signs clients in
  // through one door on the store, `guard`, `limits` and `storage`, which
  // may be null and must outlive the set.
  static base::Result<std::shared_ptr<Server>> Start(const config::Config& cfg, guard::Guard* guard,
                                                     base::Logger log, const Builder& build = Build,
                                                     rate::Limits* limits = nullptr,
                                                     signin::Storage* storage = nullptr);
  // Stops the set if Stop has not run.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops every server in slot order and waits for their serving threads;
  // returns their errors joined, one per line. Runs once.
  base::Status Stop();
  // The address of slot `i`, "" for an empty slot.
  std::string Addr(std::size_t i) const;
  // The live sessions of slot `i`, 0 for an empty slot.
  int64_t Sessions(std::size_t i) const;
  // The sessions of every server, slot by slot, each with `Server` set to its
  // slot (the entry's position in the configuration, disabled ones counted).
  std::vector<session::Info> SessionList() const;
  // Finds the session with this id, logs "disconnect_forced" and cuts it;
  // false for "" or an unknown id (nothing logged).
  bool Disconnect(const std::string& id);
  // Where a server whose Serve ended with an error reports
  // "<protocol> server: <error>"; at most one per server.
  ErrorQueue& Errors() { return errs_; }

 private:
  struct Slot {
    std::string protocol;
    std::unique_ptr<Listener> listener;  // null: disabled or skipped
  };

  Server(base::Logger log, std::size_t slots);
  base::Status StopOnce();

  const base::Logger log_;
  std::vector<Slot> slots_;  // fixed once Start returns
  ErrorQueue errs_;
  std::vector<std::thread> serving_;  // written by Start, joined by Stop
  std::once_flag stop_once_;
  base::Status stop_err_;  // written once, inside stop_once_
};

}  // namespace varuzozor::server
