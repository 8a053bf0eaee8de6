// Connections from a load balancer: only the trusted balancers may connect,
// and each connection must open with the PROXY protocol header that names the
// client, who is then the one the guard admits and the sessions and the log
// show.
#include <unistd.h>

#include <cstring>

#include "proxyproto/proxyproto.h"
#include "sftpd/server.h"

namespace varuzozor::sftpd {

bool Server::StartProxied(guard::Listener::Conn conn) {
  // Only the balancers may connect at all; the rest is refused before a byte
  // is read, whether or not they would send a header.
  if (!conn.remote || !trusted_.Contains(*conn.remote)) {
    if (opts_.Guard != nullptr && conn.remote) {
      (void)opts_.Guard->Refuse("sftp", *conn.remote, guard::kReasonUntrustedProxy);
    }
    ::close(conn.fd);
    return true;
  }
  // The balancer sends the header as soon as it has connected, so it is
  // nearly always here already: then it costs two calls, taken here without
  // waiting.
  std::string have;
  proxyproto::Step step = proxyproto::ReadStep(conn.fd, have);
  if (step.state == proxyproto::Step::kDone) {
    return Admitted(std::move(conn), std::move(step.header), false);
  }
  if (step.state == proxyproto::Step::kFailed) {
    return Admitted(std::move(conn), step.error, false);
  }
  {
    base::MutexLock lock(mu_);
    if (stopped_) {
      ::close(conn.fd);
      return false;
    }
    ++threads_;
  }
  // The rest is awaited on a thread of its own, so that a slow balancer
  // holds up only its own connection, never the accept loop.
  auto pending = std::make_shared<Pending>(Pending{std::move(conn), std::move(have)});
  int err = StartThread([this, pending]() mutable {
    // The socket is blocking here; the reader polls with its own deadline
    // and gives up as soon as Stop writes the wake pipe.
    auto header = proxyproto::ReadHeader(pending->conn.fd, proxyproto::kHeaderTimeout,
                                         wake_pipe_[0], std::move(pending->have));
    // This thread, already counted, serves the connection itself.
    (void)Admitted(std::move(pending->conn), std::move(header), true);
    pending.reset();
    base::MutexLock lock(mu_);
    --threads_;
    drained_.notify_all();
  });
  if (err != 0) {
    ::close(pending->conn.fd);
    log_.Error("server_failed", {{"error", "starting a connection thread: " +
                                               std::string(std::strerror(err))}});
    base::MutexLock lock(mu_);
    --threads_;
    drained_.notify_all();
  }
  return true;
}

bool Server::Admitted(guard::Listener::Conn conn, base::Result<proxyproto::Header> header,
                      bool on_this_thread) {
  std::optional<guard::Address> client = conn.remote;
  if (header.ok() && !header->local) client = guard::Address::Parse(header->source);
  if (!header.ok() || !client) {
    if (opts_.Guard != nullptr) {
      (void)opts_.Guard->Refuse("sftp", *conn.remote, guard::kReasonBadProxyHeader);
    }
    ::close(conn.fd);
    return true;
  }
  if (!header->local) conn.remote_text = header->SourceText();
  conn.remote = client;
  if (opts_.Guard != nullptr) {
    // From here on the client behind the balancer is the one the guard sees.
    auto ticket = opts_.Guard->Admit("sftp", *client);
    if (!ticket.ok()) {
      ::close(conn.fd);
      return true;
    }
    conn.ticket = std::move(*ticket);
  }
  return Launch(std::move(conn), on_this_thread);
}

}  // namespace varuzozor::sftpd
