// Conn: reads, writes and TLS on one socket; socket options; error texts.
// See connection.h.
#include "ftpd/engine/connection.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <boost/asio/write.hpp>

#include "ftpd/engine/tls.h"

namespace varuzozor::ftpd::engine {
namespace {

constexpr int kSocketBuffer = 4 << 20;

base::Status TLSError(std::string_view what, int ssl_err) {
  unsigned long e = ERR_get_error();
  std::string msg(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    msg += ": ";
    msg += buf;
  } else if (ssl_err == SSL_ERROR_SYSCALL) {
    msg += ": connection closed";
  } else {
    msg += ": error " + std::to_string(ssl_err);
  }
  ERR_clear_error();
  return base::Error(msg);
}

}  // namespace

base::Status NetError(std::string_view what, const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::ErrnoError(what, ec.value());
  return base::Error(std::string(what) + ": " + ec.message());
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = Normalize(ep.address());
  // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about
  // "[" + std::string wherever this is inlined.
  std::string text;
  if (a.is_v6()) {
    text += '[';
    text += a.to_string();
    text += ']';
  } else {
    text = a.to_string();
  }
  text += ':';
  text += std::to_string(ep.port());
  return text;
}

Conn::~Conn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

Task<base::Status> Conn::StartTLS(SSL_CTX* ctx, const std::string& tag) {
  tag_ = tag;
  co_return co_await Handshake(ctx, false, false);
}

Task<base::Status> Conn::StartDataTLS(SSL_CTX* ctx, bool receives) {
  co_return co_await Handshake(ctx, true, receives);
}

std::optional<std::string> Conn::ResumedTag() const {
  if (ssl_ == nullptr) return std::nullopt;
  return ResumedSessionTag(ssl_);
}

Task<base::Status> Conn::Handshake(SSL_CTX* ctx, bool bulk, bool receives) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) co_return TLSError("TLS setup", SSL_ERROR_SSL);
  if (!bulk) SetSessionTag(ssl_, &tag_);
  error_code ec;
  sock_.non_blocking(true, ec);
  BIO* rbio = BIO_new_socket(static_cast<int>(sock_.native_handle()), BIO_NOCLOSE);
  wbio_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_, rbio, wbio_);
  // On the control connection a peer that closes without close_notify
  // ends the stream like one that sends it. On a data connection the
  // difference is kept: an upload cut short must not pass for a whole one.
  if (!bulk) SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (bulk && receives) {
    SSL_set_default_read_buffer_len(ssl_, 256 << 10);
    SSL_set_read_ahead(ssl_, 1);
  }
  if (bulk) {
    // Data connections resume the control connection's session; tickets
    // of their own would never be used.
    SSL_set_num_tickets(ssl_, 0);
  } else {
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  }
  SSL_set_accept_state(ssl_);
  while (true) {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    base::Status st = co_await Flush();
    if (!st.ok()) co_return st;
    if (rc == 1) {
      if (!bulk) TagSession(ssl_, tag_);
      co_return base::OkStatus();
    }
    if (err != SSL_ERROR_WANT_READ) co_return TLSError("TLS handshake", err);
    // Acknowledge at once: clients that write their handshake in small
    // pieces without TCP_NODELAY would otherwise wait for our delayed ACK
    // (40 ms per data connection).
    int one = 1;
    ::setsockopt(static_cast<int>(sock_.native_handle()), IPPROTO_TCP, TCP_QUICKACK, &one,
                 sizeof(one));
    auto [wec] = co_await sock_.async_wait(tcp::socket::wait_read, kTuple);
    if (wec) co_return NetError("TLS handshake", wec);
  }
}

Task<base::Result<std::size_t>> Conn::ReadSome(char* buf, std::size_t len) {
  if (ssl_ == nullptr) {
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf, len), kTuple);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return NetError("read", ec);
    co_return n;
  }
  int want = static_cast<int>(std::min<std::size_t>(len, 1 << 30));
  while (true) {
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, want);
    int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
    int sys_errno = errno;
    if (BIO_ctrl_pending(wbio_) > 0) {
      base::Status st = co_await Flush();
      if (!st.ok()) co_return st;
    }
    if (n > 0) co_return static_cast<std::size_t>(n);
    if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
    if ((err == SSL_ERROR_SSL &&
         ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
        (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && sys_errno == 0)) {
      // The peer closed TCP without close_notify.
      ERR_clear_error();
      unclean_eof_ = true;
      co_return std::size_t{0};
    }
    if (err == SSL_ERROR_WANT_READ) {
      auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, kTuple);
      if (ec) co_return NetError("read", ec);
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      if (sys_errno == 0) co_return std::size_t{0};
      co_return base::ErrnoError("read", sys_errno);
    }
    co_return TLSError("read", err);
  }
}

Task<base::Status> Conn::Write(std::string_view data) {
  if (ssl_ == nullptr) co_return co_await WriteRaw(data.data(), data.size());
  std::size_t off = 0;
  while (off < data.size()) {
    ERR_clear_error();
    int n = SSL_write(ssl_, data.data() + off,
                      static_cast<int>(std::min<std::size_t>(data.size() - off, 1 << 30)));
    if (n <= 0) co_return TLSError("write", SSL_get_error(ssl_, n));
    off += static_cast<std::size_t>(n);
  }
  co_return co_await Flush();
}

Task<void> Conn::ShutdownTLS() {
  if (ssl_ == nullptr) co_return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  (void)co_await Flush();
}

Task<base::Status> Conn::Flush() {
  std::size_t n = BIO_ctrl_pending(wbio_);
  if (n == 0) co_return base::OkStatus();
  Buffer buf = std::move(spare_);
  buf.Reserve(n);
  int got = BIO_read(wbio_, buf.data.get(), static_cast<int>(n));
  base::Status st;
  if (got > 0) st = co_await WriteRaw(buf.data.get(), static_cast<std::size_t>(got));
  if (buf.cap > spare_.cap) spare_ = std::move(buf);
  co_return st;
}

Task<base::Status> Conn::WriteRaw(const char* p, std::size_t n) {
  co_await lock_.Acquire();
  // Asio's own completion conditions hand the kernel at most 64 KiB per
  // send; a download chunk then costs eight sends and as many trips through
  // the event loop. The socket's buffer takes a whole chunk at once.
  auto whole = [](const error_code& ec, std::size_t) -> std::size_t {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  };
  auto [ec, written] = co_await asio::async_write(sock_, asio::buffer(p, n), whole, kTuple);
  lock_.Release();
  if (ec) co_return NetError("write", ec);
  co_return base::OkStatus();
}

void SetSocketOptions(tcp::socket& s, bool control) {
  int fd = static_cast<int>(s.native_handle());
  int one = 1;
  // Every write is a whole reply or a large chunk; waiting for the peer's
  // delayed ACK (Nagle) would only add 40 ms to small files and replies.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (control) {
    // The urgent byte some clients send with ABOR must stay in the stream.
    ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof(one));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  } else {
    int size = kSocketBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // A peer that vanished mid-transfer is found within about two minutes,
    // also where the idle limit is off.
    int idle = 60, interval = 15, count = 4;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
  }
}

}  // namespace varuzozor::ftpd::engine
