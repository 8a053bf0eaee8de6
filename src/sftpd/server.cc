#include "sftpd/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/memory.h"
#include "sftpd/connection.h"
#include "sftpd/request_server.h"
#include "sftpd/tcp.h"
#include "sftpd/wire.h"
#include "vfs/vfs.h"

namespace varuzozor::sftpd {

namespace {

constexpr char kBanner[] = "Tarnwick";  // sent as "SSH-2.0-Tarnwick"

// Modern algorithms only: no SHA-1 MACs, no CBC, no ssh-rsa SHA-1
// signatures, no small Diffie-Hellman groups.
constexpr char kKeyExchange[] =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,"
    "diffie-hellman-group14-sha256";
constexpr char kCiphers[] =
    "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,"
    "aes192-ctr,aes256-ctr";
// The plain SHA-2 MACs come after the encrypt-then-MAC ones, as OpenSSH
// orders them: libssh2 before 1.11 (and with it Debian 12's curl, PHP's ssh2
// and many language libraries) knows only those with AES-CTR.
constexpr char kMacs[] =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512";
constexpr char kPublicKeyTypes[] =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256,sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com";

std::string SocketAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  std::string text = "[";  // appended piece by piece: g++ 12 warns (-Wrestrict) on "[" + ...
  text.append(host).append("]:").append(std::to_string(port));
  return text;
}

}  // namespace

Server::~Server() {
  (void)Stop();
  if (bind_ != nullptr) ssh_bind_free(bind_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

base::Status Server::Listen() {
  const config::ServerConfig& cfg = opts_.Config;
  sockaddr_storage ss{};
  socklen_t len;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, cfg.bind.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(cfg.port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, cfg.bind.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(cfg.port));
    len = sizeof(sockaddr_in6);
  } else {
    return base::Error("listen tcp " + cfg.Addr() + ": not an IP address");
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::ErrnoError("listen tcp " + cfg.Addr(), errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4096) != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoError("listen tcp " + cfg.Addr(), err);
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);

  ssh_bind b = ssh_bind_new();
  if (b == nullptr) {
    ::close(fd);
    return base::Error("ssh: out of memory");
  }
  auto key = opts_.HostKey.NewKey();
  bool ok = key.ok() && ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, *key) == SSH_OK &&
            ssh_bind_options_set(b, SSH_BIND_OPTIONS_BANNER, kBanner) == SSH_OK &&
            ssh_bind_options_set(b, SSH_BIND_OPTIONS_KEY_EXCHANGE, kKeyExchange) == SSH_OK &&
            ssh_bind_options_set(b, SSH_BIND_OPTIONS_CIPHERS_C_S, kCiphers) == SSH_OK &&
            ssh_bind_options_set(b, SSH_BIND_OPTIONS_CIPHERS_S_C, kCiphers) == SSH_OK &&
            ssh_bind_options_set(b, SSH_BIND_OPTIONS_HMAC_C_S, kMacs) == SSH_OK &&
            ssh_bind_options_set(b, SSH_BIND_OPTIONS_HMAC_S_C, kMacs) == SSH_OK &&
            ssh_bind_options_set(b, SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, kPublicKeyTypes) ==
                SSH_OK;
  if (!ok) {
    std::string why = key.ok() ? ssh_get_error(b) : key.status().message();
    ssh_bind_free(b);
    ::close(fd);
    return base::Error("ssh: " + why);
  }
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ssh_bind_free(b);
    ::close(fd);
    return base::ErrnoError("pipe", errno);
  }
  {
    base::MutexLock lock(bind_mu_);
    bind_ = b;
  }
  base::MutexLock lock(mu_);
  listen_fd_ = fd;
  addr_ = SocketAddrText(bound);
  return {};
}

std::string Server::Addr() const {
  base::MutexLock lock(mu_);
  return addr_;
}

base::Status Server::Serve() {
  int fd;
  {
    base::MutexLock lock(mu_);
    fd = listen_fd_;
    if (stopped_ || fd < 0 || serving_) return {};
    serving_ = true;
  }
  // Stop waits for this loop to end before it closes the listener.
  struct Done {
    Server* s;
    ~Done() {
      base::MutexLock lock(s->mu_);
      s->serving_ = false;
      s->drained_.notify_all();
    }
  } done{this};
  guard::Listener listener(opts_.Guard, fd, "sftp");
  auto retry = std::chrono::milliseconds(5);
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    {
      base::MutexLock lock(mu_);
      if (stopped_) return {};
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("poll", errno);
    }
    for (;;) {
      auto conn = listener.Accept();
      if (!conn.ok()) {
        int err = base::ErrnoOf(conn.status());
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        {
          base::MutexLock lock(mu_);
          if (stopped_) return {};
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
            err == ECONNABORTED || err == EINTR || err == EPROTO) {
          std::this_thread::sleep_for(retry);
          retry = std::min(retry * 2, std::chrono::milliseconds(1000));
          break;
        }
        return conn.status();
      }
      retry = std::chrono::milliseconds(5);
      if (proxied_) {
        if (!StartProxied(std::move(*conn))) return {};
      } else if (!Launch(std::move(*conn))) {
        return {};
      }
    }
  }
}

bool Server::Launch(guard::Listener::Conn conn, bool on_this_thread) {
  int cfd = conn.fd;
  ssh_session ssh = ssh_new();
  {
    // Taking the bind's settings is done one connection at a time.
    base::MutexLock lock(bind_mu_);
    if (ssh == nullptr || ssh_bind_accept_fd(bind_, ssh, cfd) != SSH_OK) {
      if (ssh != nullptr) ssh_free(ssh);
      ::close(cfd);
      return true;
    }
  }
  // Accepted sockets inherit O_NONBLOCK from the listener on some
  // systems; libssh manages blocking itself.
  int fl = ::fcntl(cfd, F_GETFL);
  if (fl >= 0) ::fcntl(cfd, F_SETFL, fl & ~O_NONBLOCK);
  TuneAcceptedSocket(cfd);
  auto c = std::make_shared<Connection>(this, ssh, cfd, std::move(conn));
  std::weak_ptr<Connection> weak = c;
  std::shared_ptr<session::Session> sess;
  {
    base::MutexLock lock(mu_);
    if (stopped_) {
      ssh_free(ssh);
      return false;
    }
    sess = sessions_.Add(c->remote(), [weak] {
      if (auto cc = weak.lock()) cc->Kill();
    });
    conns_[c.get()] = c;
    ++threads_;
  }
  struct Start {
    Server* srv;
    std::shared_ptr<Connection> conn;
    std::shared_ptr<session::Session> sess;
  };
  auto start = std::make_shared<Start>(Start{this, c, sess});
  auto serve = [start]() mutable {
    Server* srv = start->srv;
    start->conn->Run(start->sess);
    srv->sessions_.Remove(*start->sess);
    {
      base::MutexLock lock(srv->mu_);
      srv->conns_.erase(start->conn.get());
    }
    // The connection, and with it its guard ticket, must be gone
    // before Stop returns: the guard may not outlive the server.
    start.reset();
    base::MutexLock lock(srv->mu_);
    --srv->threads_;
    srv->drained_.notify_all();
  };
  if (on_this_thread) {
    serve();
    return true;
  }
  int err = StartThread(std::move(serve));
  if (err != 0) {
    log_.Error("server_failed", {{"error", "starting a connection thread: " +
                                               std::string(std::strerror(err))}});
    ssh_free(ssh);
    sessions_.Remove(*sess);
    base::MutexLock lock(mu_);
    conns_.erase(c.get());
    --threads_;
  }
  return true;
}

int Server::StartThread(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Thousands of connections may be open: each thread gets a modest stack
  // of its own size instead of the system's default of several MiB.
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t th;
  int err = pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      arg);
  pthread_attr_destroy(&attr);
  if (err != 0) delete arg;
  return err;
}

base::Status Server::Stop() {
  std::vector<std::shared_ptr<Connection>> conns;
  base::Status result;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return {};
    stopped_ = true;
    if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "x", 1);
    for (auto& [p, c] : conns_) conns.push_back(c);
  }
  for (auto& c : conns) c->Kill();
  conns.clear();
  base::MutexLock lock(mu_);
  while (!(conns_.empty() && threads_ == 0 && !serving_)) drained_.wait(mu_);
  if (listen_fd_ >= 0) {
    if (::close(listen_fd_) != 0) result = base::ErrnoError("close listener", errno);
    listen_fd_ = -1;
  }
  return result;
}

}  // namespace varuzozor::sftpd
