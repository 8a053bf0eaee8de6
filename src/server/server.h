// The server set: every enabled file server of the running configuration,
// reported together, and brought in line with a changed configuration entry
// by entry.
//
// Owns: the Listener interface that each file server implements (the seam
// where tests put a fake), one slot per configured server entry (empty for a
// disabled entry or one that could not start, with its reason), the serving
// threads, the account store the servers sign in against (with directory
// sign-in when the configuration has an ldap section that is on), and the
// queue on which a server whose accept loop ends with an error reports it.
// All servers of a set sign clients in through one door on that store, and
// share the program's connection guard.
// Apply changes the set in place: an entry whose settings did not change
// keeps its listener and its connections; accounts are replaced for the
// next sign-in, and only the sessions of accounts that lost something end.
// The sessions of an account whose expiry time passes end at that time.
// Uses: base, config, auth, ldapauth, session, keys, guard, signin, sftpd, ftpd, web.
// Thread safety: Start, Apply and Stop may run on any thread (Apply calls
// are serialized; after Stop, Apply does nothing). Addr, Entry, Sessions,
// SessionList and Disconnect may be called from any thread at any time.
// ErrorQueue is safe for any number of producers and consumers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "auth/accounts.h"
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
  // Gives a configured account a new password (stored and put into effect
  // like any saved change); unset where passwords can't be changed.
  std::function<base::Status(const std::string& user, const std::string& password)> set_password;
};

// Makes the server of one entry, not yet listening.
using Builder = std::function<base::Result<std::unique_ptr<Listener>>(const BuildArgs&)>;


// The real servers: SFTP with the host key of the data folder (or the entry's
// own file); FTP and FTPS on the FTP engine, FTPS with the certificate of the
// data folder (or the entry's own pair); the web entry (files in the
// browser, share links) with that certificate too; any other protocol the
// error unknown protocol "<name>".
base::Result<std::unique_ptr<Listener>> Build(const BuildArgs& args);

// Where one configured entry stands.
struct EntryState {
  bool running = false;
  std::string addr;   // the listening address while running
  std::string error;  // why an enabled entry does not run; "" otherwise
};

class Server {
 public:
  // Checks the root folder, builds the account store (with the directory
  // client of cfg.ldap when that is on), and builds and starts listening
  // every enabled entry of `cfg.servers` in order; then serves each on a
  // thread of its own. An entry that cannot start is logged
  // ("start_failed") and kept with its reason while the others serve; the
  // set fails only when the root or the accounts are unusable, or when
  // entries are enabled and none of them could start (then nothing stays
  // open). Every server signs clients in through one door on the store,
  // `guard`, `limits` and `storage`, which may be null and must outlive the
  // set.
  static base::Result<std::shared_ptr<Server>> Start(const config::Config& cfg, guard::Guard* guard,
                                                     base::Logger log, const Builder& build = Build,
                                                     rate::Limits* limits = nullptr,
                                                     signin::Storage* storage = nullptr);
  // Stops the set if Stop has not run.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Whether Apply can take `next` in place: the same root folder (every
  // server serves below it).
  static bool CanApply(const config::Config& running, const config::Config& next);
  // Brings the set in line with `next` (CanApply holds): the accounts and the
  // directory are replaced for the next sign-in, and the sessions of
  // accounts that were removed, lost a right, moved home or got a smaller
  // quota are ended ("disconnect_forced" with a reason); every entry whose
  // settings are unchanged keeps serving; a changed, added or earlier failed
  // entry is built and bound before the one it replaces is closed (unless
  // it needs the same address); removed entries stop. Entries that cannot
  // start are logged and kept with their reason, as in Start. Returns their
  // errors joined, one per line (OK when every enabled entry serves), or the
  // reason nothing changed (the accounts could not be built).
  base::Status Apply(const config::Config& next) VZ_EXCLUDES(apply_mu_, mu_);

  // Stops every server in slot order and waits for their serving threads;
  // returns their errors joined, one per line. Runs once.
  base::Status Stop() VZ_EXCLUDES(apply_mu_, mu_);
  // The address of slot `i`, "" for an empty slot.
  std::string Addr(std::size_t i) const VZ_EXCLUDES(mu_);
  // Where slot `i` stands; empty for a position past the configuration.
  EntryState Entry(std::size_t i) const VZ_EXCLUDES(mu_);
  // Whether any entry serves.
  bool AnyRunning() const VZ_EXCLUDES(mu_);
  // The live sessions of slot `i`, 0 for an empty slot.
  int64_t Sessions(std::size_t i) const VZ_EXCLUDES(mu_);
  // The sessions of every server, slot by slot, each with `Server` set to its
  // slot (the entry's position in the configuration, disabled ones counted).
  std::vector<session::Info> SessionList() const VZ_EXCLUDES(mu_);
  // Finds the session with this id, logs "disconnect_forced" and cuts it;
  // false for "" or an unknown id (nothing logged).
  bool Disconnect(const std::string& id) VZ_EXCLUDES(mu_);
  // Where a server whose Serve ended with an error reports
  // "<protocol> server: <error>"; at most one per server.
  ErrorQueue& Errors() { return errs_; }

 private:
  // One configured entry. The serving thread is held apart (Running) so a
  // slot can be copied out under mu_.
  struct Slot {
    config::ServerConfig entry;
    std::shared_ptr<Listener> listener;  // null: disabled, or it could not start
    std::string error;                   // why an enabled entry has no listener
  };
  struct Running {
    std::shared_ptr<Listener> listener;
    std::thread serving;
  };

  Server(base::Logger log, guard::Guard* guard, Builder build);
  // Builds and binds one entry; the listener, or why it can't serve.
  base::Result<std::shared_ptr<Listener>> Open(const config::ServerConfig& entry,
                                               const config::Config& cfg)
      VZ_REQUIRES(apply_mu_);
  // Open for a slot of Apply: fills in its listener, or its error (logged
  // and added to `errs`).
  void OpenSlot(Slot& slot, const config::Config& cfg, std::vector<base::Status>& errs)
      VZ_REQUIRES(apply_mu_);
  // Starts serving an opened listener on a thread of its own.
  void Serve(const std::string& protocol, std::shared_ptr<Listener> listener)
      VZ_REQUIRES(apply_mu_);
  // Stops listeners and joins their serving threads; their errors.
  std::vector<base::Status> Close(std::vector<std::shared_ptr<Listener>> listeners)
      VZ_REQUIRES(apply_mu_);
  // Ends the sessions of accounts that `next` takes something from.
  void EndNarrowedSessions(const config::Config& prev, const config::Config& next)
      VZ_EXCLUDES(mu_);
  // Logs "disconnect_forced" with the reason `why` gives a signed-in
  // session and cuts it; sessions it gives "" keep going.
  void EndSessions(const std::function<std::string(const session::Info&)>& why)
      VZ_EXCLUDES(mu_);
  // The expiry times of `cfg`'s accounts, for the expiry watch.
  void SetExpiries(const config::Config& cfg) VZ_EXCLUDES(exp_mu_);
  // Ends the sessions of every account whose expiry time has passed: at that
  // time, after a change, and once a minute for a session that signed in
  // just before; runs on a thread of its own until Stop.
  void WatchExpiry(std::stop_token stop) VZ_EXCLUDES(exp_mu_, mu_);
  std::vector<Slot> Slots() const VZ_EXCLUDES(mu_);

  const base::Logger log_;
  guard::Guard* const guard_;
  const Builder build_;
  ErrorQueue errs_;

  // Held by Apply and Stop from start to end; readers never take it.
  base::Mutex apply_mu_;
  config::Config cfg_ VZ_GUARDED_BY(apply_mu_);  // what the set serves
  std::string data_dir_ VZ_GUARDED_BY(apply_mu_);
  std::shared_ptr<auth::Accounts> users_ VZ_GUARDED_BY(apply_mu_);
  std::shared_ptr<const signin::Door> door_ VZ_GUARDED_BY(apply_mu_);  // on users_
  std::vector<Running> running_ VZ_GUARDED_BY(apply_mu_);
  bool stopped_ VZ_GUARDED_BY(apply_mu_) = false;
  base::Status stop_err_ VZ_GUARDED_BY(apply_mu_);

  mutable base::Mutex mu_;
  std::vector<Slot> slots_ VZ_GUARDED_BY(mu_);

  // A leaf lock: the watch copies what it needs out and cuts without it.
  base::Mutex exp_mu_;
  std::condition_variable_any exp_cv_;
  std::map<std::string, base::SysTime> expiries_ VZ_GUARDED_BY(exp_mu_);
  bool expiries_changed_ VZ_GUARDED_BY(exp_mu_) = false;
  std::jthread expiry_ VZ_GUARDED_BY(apply_mu_);  // the watch; stopped by Stop
};

}  // namespace varuzozor::server
