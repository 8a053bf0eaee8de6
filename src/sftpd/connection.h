// One SSH connection of the SFTP server: the handshake, sign-in, channels
// and the loop that moves SFTP requests and replies between libssh and the
// request server. Internal to the sftpd module; server.cc accepts the
// connections and starts one of these on a thread of its own.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "sftpd/request_server.h"
#include "sftpd/server.h"
#include "signin/signin.h"

namespace varuzozor::sftpd {

// libssh's answer to a credential check of the sign-in door.
int AuthAnswer(signin::Outcome o);

// One SSH connection, owned by its own thread from the handshake to the end.
class Server::Connection {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(Server* srv, ssh_session ssh, int fd, guard::Listener::Conn conn)
      : srv_(srv), fd_(fd), ticket_(std::move(conn.ticket)), remote_(conn.remote_text),
        address_(conn.remote), ssh_(ssh) {}

  const std::string& remote() const { return remote_; }

  // Cuts the connection from any thread; the owning thread then winds down.
  void Kill() VZ_EXCLUDES(fd_mu_) {
    base::MutexLock lock(fd_mu_);
    if (fd_open_) ::shutdown(fd_, SHUT_RDWR);
    killed_ = true;
  }

  void Run(std::shared_ptr<session::Session> sess) VZ_EXCLUDES(fd_mu_);

 private:
  struct Channel {
    Connection* conn = nullptr;
    ssh_channel ch = nullptr;
    ssh_channel_callbacks_struct cb{};
    std::unique_ptr<RequestServer> rs;
    std::string in;       // requests read while the channel was held back
    OutBuf out;           // replies not yet handed to libssh
    OutBuf sending;       // replies being written (kept apart from `out`,
    std::size_t sent = 0; // which callbacks may append to meanwhile)
    std::size_t held = 0;  // request bytes libssh holds for it, unread
    bool subsystem = false;
    bool closed = false;         // the client closed or sent EOF
    bool failed = false;         // a malformed request ended it
    bool closing = false;        // we closed it; the client has not yet
    bool client_closed = false;  // the client's close arrived
  };

  // libssh trampolines.
  static int OnPassword(ssh_session, const char* user, const char* password, void* self);
  static int OnPublicKey(ssh_session, const char* user, ssh_key key, char state, void* self);
  static ssh_channel OnChannelOpen(ssh_session, void* self);
  static int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ch);
  static void OnEof(ssh_session, ssh_channel, void* ch);
  static void OnClose(ssh_session, ssh_channel, void* ch);
  static int OnSubsystem(ssh_session, ssh_channel, const char* name, void* ch);
  static int Refuse(ssh_session, ssh_channel, const char*, void*) { return 1; }
  static int RefuseShell(ssh_session, ssh_channel, void*) { return 1; }
  static int RefusePty(ssh_session, ssh_channel, const char*, int, int, int, int, void*) {
    return -1;
  }
  static int RefuseEnv(ssh_session, ssh_channel, const char*, const char*, void*) { return 1; }

  // The door's view of an attempt by `name` on this connection.
  signin::Attempt Attempt(std::string name) const;

  // Wakes the connection's event loop from a pool thread (a checksum step
  // or the check of a close that ended). Shared with those threads: the descriptor closes with the
  // last of them.
  struct Waker {
    int fd = -1;
    ~Waker() {
      if (fd >= 0) ::close(fd);
    }
    void Wake() const;
  };
  static int OnWake(socket_t fd, int revents, void* self);

  int Password(const char* user, const char* password);
  int PublicKey(const char* user, ssh_key key, char state);
  ssh_channel OpenChannel();
  int Data(Channel& c, const char* data, uint32_t len);
  // Serves what the channel holds back once there is room for the replies.
  void Pump(Channel& c);
  // Reply bytes a channel may still queue: replies not yet handed to libssh
  // count against its own limit and against the connection's.
  static std::size_t Pending(const Channel& c) {
    return c.out.size() + (c.sending.size() - c.sent);
  }
  std::size_t Room(const Channel& c) const;
  // Whether a bandwidth limit holds the channel's next request back.
  static bool Paused(const Channel& c) {
    if (c.rs == nullptr) return false;
    auto until = c.rs->paused_until();
    return until != Clock::time_point{} && until > Clock::now();
  }
  // Hands replies to libssh as far as the client's window allows.
  bool Flush(Channel& c);
  // Whether the socket takes more data now.
  bool Writable() const {
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
  }
  bool SignIn() VZ_EXCLUDES(fd_mu_);
  void Serve() VZ_EXCLUDES(fd_mu_);
  // Ends the SFTP session of a channel and closes it on our side; the
  // channel stays (and counts) until the client's close arrives.
  void CloseChannel(Channel& c);
  // Gives a channel back to libssh once both sides have closed it.
  void FreeChannel(Channel& c);
  // Whether every channel keeps to its window; logs the one that does not.
  bool WithinWindows();
  bool Dead() const;

  Server* srv_;
  int fd_;
  guard::Ticket ticket_;
  std::string remote_;
  std::optional<guard::Address> address_;

  base::Mutex fd_mu_;
  bool fd_open_ VZ_GUARDED_BY(fd_mu_) = true;
  bool killed_ VZ_GUARDED_BY(fd_mu_) = false;

  ssh_session ssh_;  // owns the socket once accepted
  ssh_event event_ = nullptr;
  std::shared_ptr<Waker> waker_;  // in event_ while set
  ssh_server_callbacks_struct server_cb_{};
  ssh_counter_struct received_{};

  base::Logger log_;  // server logger with remote (and user after sign-in)
  std::shared_ptr<session::Session> session_;
  int failures_ = 0;
  bool signed_in_ = false;
  std::string user_;         // the name the client signed in with
  signin::Checked checked_;  // what the door found for that name
  std::shared_ptr<vfs::FS> fs_;
  std::vector<std::unique_ptr<Channel>> channels_;
  Clock::time_point last_activity_;
  Clock::time_point trimmed_for_;  // the last activity after which buffers were trimmed
};

}  // namespace varuzozor::sftpd
