// One TCP connection of the engine, plain or TLS, control or data.
//
// Owns: Conn (reads, writes and the server side of a TLS handshake on one
// socket, and the check that a protected data connection resumed its control
// connection's TLS session), the socket options of control and data
// connections, and turning Boost.Asio and OpenSSL errors into statuses.
// Uses: Boost.Asio, OpenSSL, tls.h (session tags), base. Internal to the engine.
// Thread safety: a Conn is used on one event loop only; its writes may come
// from several coroutines of that loop and leave in the order they were made.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"
#include "ftpd/engine/async.h"

namespace varuzozor::ftpd::engine {

// A protected data connection that did not resume a TLS session of its
// client (see tls.h): it may come from someone else at the client's address.
inline const base::Sentinel kErrNotResumed{
    "the data connection did not resume the control connection's TLS session"};

base::Status NetError(std::string_view what, const error_code& ec);
// An IPv4 address for an IPv4-mapped IPv6 one; any other address as it is.
inline asio::ip::address Normalize(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// "1.2.3.4:21" or "[::1]:21".
std::string EndpointText(const tcp::endpoint& ep);
// Options of a control connection (`control`) or a data connection.
void SetSocketOptions(tcp::socket& s, bool control);
// Whether the peer of a connected socket has closed its side or reset the
// connection; what it sent before stays unread.
bool PeerHungUp(int fd);

// Hands a connection's writing to one coroutine at a time, first come first
// served, so replies and TLS records leave in the order they were made.
class WriteLock {
 public:
  Task<void> Acquire() {
    if (!held_) {
      held_ = true;
      co_return;
    }
    auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  asio::steady_timer::time_point::max());
    waiters_.push_back(t);
    co_await t->async_wait(kTuple);  // woken by Release, which hands the lock over
  }
  void Release() {
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    auto t = std::move(waiters_.front());
    waiters_.pop_front();
    t->cancel();
  }

 private:
  bool held_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// A byte buffer that is not zeroed on growth.
struct Buffer {
  Buffer() = default;
  Buffer(Buffer&& o) noexcept : data(std::move(o.data)), cap(std::exchange(o.cap, 0)) {}
  Buffer& operator=(Buffer&& o) noexcept {
    data = std::move(o.data);
    cap = std::exchange(o.cap, 0);
    return *this;
  }
  std::unique_ptr<char[]> data;
  std::size_t cap = 0;
  void Reserve(std::size_t n) {
    if (n > cap) {
      data.reset(new char[n]);
      cap = n;
    }
  }
};

// A TCP connection, plain or TLS. TLS reads go straight to the socket; what
// OpenSSL writes collects in a memory BIO and leaves in one send, so a large
// write is many records but few syscalls.
class Conn {
 public:
  explicit Conn(tcp::socket sock) : sock_(std::move(sock)) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  tcp::socket& sock() { return sock_; }
  bool tls() const { return ssl_ != nullptr; }
  // The TLS stream ended with a TCP close but no close_notify.
  bool unclean_eof() const { return unclean_eof_; }

  // The server side of a TLS handshake on a control connection: the
  // sessions it hands out carry `tag`.
  Task<base::Status> StartTLS(SSL_CTX* ctx, const std::string& tag);
  // The same on a data connection. One that `receives` (an upload) reads
  // through a large buffer; one that sends reads nothing but the peer's close
  // and keeps the small default. The caller checks whose session it resumed.
  Task<base::Status> StartDataTLS(SSL_CTX* ctx, bool receives);
  // After StartDataTLS: the tag of the session the peer resumed, if any.
  std::optional<std::string> ResumedTag() const;

  // Up to len bytes; 0 at the end of the stream.
  Task<base::Result<std::size_t>> ReadSome(char* buf, std::size_t len);

  Task<base::Status> Write(std::string_view data);

  // Sends close_notify (the peer's reply is not waited for).
  Task<void> ShutdownTLS();

  void Close() {
    error_code ec;
    sock_.close(ec);
  }

 private:
  Task<base::Status> Handshake(SSL_CTX* ctx, bool bulk, bool receives);
  Task<base::Status> Flush();
  Task<base::Status> WriteRaw(const char* p, std::size_t n);

  tcp::socket sock_;
  SSL* ssl_ = nullptr;
  BIO* wbio_ = nullptr;  // owned by ssl_
  std::string tag_;
  bool unclean_eof_ = false;
  WriteLock lock_;
  Buffer spare_;
};

}  // namespace varuzozor::ftpd::engine
