// The SFTP endpoint of one configured server: accepts TCP connections through
// the connection guard, runs SSH (libssh) with password and public-key
// sign-in through the sign-in door, and serves the SFTP subsystem on each
// session channel with the confined file system the door assembled.
//
// One thread owns one SSH connection (libssh sessions are not thread-safe)
// and drives all its channels with one event loop; a slow disk or a slow
// client stalls only its own connection.
//
// Uses: base, config, vfs, session, signin, keys, guard. Thread safety: Listen,
// Serve and Stop may be called from different threads; the query methods
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/status.h"
#include "config/config.h"
#include "guard/guard.h"
#include "keys/keys.h"
#include "proxyproto/proxyproto.h"
#include "session/session.h"
#include "signin/signin.h"

struct ssh_bind_struct;

namespace varuzozor::sftpd {

// Timings of a connection; tests shorten them, the product uses the defaults.
struct Timings {
  std::chrono::milliseconds handshake{30000};
  std::chrono::milliseconds keepalive_every{30000};
  int keepalive_missed = 3;
  // The idle time itself comes from idle_timeout_minutes; a test may set it
  // directly (0 keeps the configured one).
  std::chrono::milliseconds idle_override{0};
};

struct Options {
  config::ServerConfig Config;
  std::shared_ptr<const signin::Door> Door;  // decides every sign-in
  keys::Signer HostKey;
  guard::Guard* Guard = nullptr;  // admits connections; may be null
  base::Logger Log;
  Timings timings;
};

class Server {
 public:
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the configured address and prepares SSH.
  base::Status Listen() VZ_EXCLUDES(mu_, bind_mu_);
  // Accepts connections until Stop; returns OK after Stop, or the accept
  // error that ended it.
  base::Status Serve() VZ_EXCLUDES(mu_, bind_mu_);
  // Stops accepting, closes every connection and waits for their threads.
  base::Status Stop() VZ_EXCLUDES(mu_);
  // "host:port" while listening, "" before.
  std::string Addr() const VZ_EXCLUDES(mu_);
  int64_t Sessions() const { return sessions_.Len(); }
  std::vector<session::Info> SessionList() const { return sessions_.List(); }
  bool Disconnect(const std::string& id) { return sessions_.Disconnect(id); }

 private:
  class Connection;

  // The stack of each connection's thread.
  static constexpr std::size_t kConnectionStack = 512 << 10;

  // Sets up SSH on an admitted connection and serves it on a thread of its
  // own (or on the calling thread, until the connection ends); false when
  // the server has stopped.
  bool Launch(guard::Listener::Conn conn, bool on_this_thread = false) VZ_EXCLUDES(mu_, bind_mu_);
  // Runs `fn` on a detached thread with a connection's stack
  // (kConnectionStack); 0, or the error number when no thread could be
  // started (`fn` is then dropped without running).
  static int StartThread(std::function<void()> fn);
  // Behind a load balancer: refuses a peer that is not a trusted balancer,
  // else takes its header when it is there, or starts the thread that waits
  // for the rest of it; false when the server has stopped.
  bool StartProxied(guard::Listener::Conn conn) VZ_EXCLUDES(mu_, bind_mu_);
  // Admits the client that `header` names through the guard and launches
  // the connection (as Launch); closes it when there is no valid header or
  // the guard refuses.
  bool Admitted(guard::Listener::Conn conn, base::Result<proxyproto::Header> header,
                bool on_this_thread) VZ_EXCLUDES(mu_, bind_mu_);
  // A balancer's connection whose header is still on its way.
  struct Pending {
    guard::Listener::Conn conn;
    std::string have;  // the part of the header taken so far
  };

  Options opts_;
  base::Logger log_;
  session::Registry sessions_;

  mutable base::Mutex mu_;
  int listen_fd_ VZ_GUARDED_BY(mu_) = -1;
  std::string addr_ VZ_GUARDED_BY(mu_);
  bool stopped_ VZ_GUARDED_BY(mu_) = false;
  bool serving_ VZ_GUARDED_BY(mu_) = false;
  base::Mutex bind_mu_;  // ssh_bind_accept_fd takes one connection at a time
  ssh_bind_struct* bind_ VZ_GUARDED_BY(bind_mu_) = nullptr;
  // The balancers that may connect when the entry takes the PROXY protocol.
  const bool proxied_;
  const guard::NetworkSet trusted_;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns_ VZ_GUARDED_BY(mu_);
  // Connection threads that have not yet dropped their connection (and with
  // it the guard ticket); Stop waits for them.
  int threads_ VZ_GUARDED_BY(mu_) = 0;
  std::condition_variable_any drained_;
  int wake_pipe_[2] = {-1, -1};  // wakes the accept loop on Stop
};

}  // namespace varuzozor::sftpd
