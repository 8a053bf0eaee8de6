// The HTTP/1.1 server under the administration page.
//
// Owns: the listening socket (large backlog), the accept loop with its caps
// on connections (in all, per client address, and a reserve for loopback),
// TLS on every connection when a context is given, the Host check, reading
// each request with bounded header and body sizes, the budget of bodies being
// read, the time limits (headers, whole request, response write, idle
// keep-alive, shorter before a connection's first signed-in request),
// keep-alive, and graceful shutdown. Every request is handed to an
// HttpHandler as a plain Request: first its headers, for the gate's
// decision, and only when it may proceed is its body read and the endpoint
// called. Endpoints that may block run on worker threads, the rest on the
// connection's own thread.
// Uses: base, OpenSSL; Boost.Asio and Boost.Beast stay inside http_server.cc.
// Thread safety: Listen, Serve, Stop and Addr may be called from any thread;
// the handler is called from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin/http.h"
#include "base/log.h"
#include "base/status.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace varuzozor::admin {

// Connections one client address may hold (an IPv6 client: its /64).
inline constexpr int kConnectionsPerAddress = 64;
// Connections only loopback clients may take, so that the operator on this
// machine gets in while others hold the rest.
inline constexpr int kLoopbackReserve = 64;
// Bytes of request bodies being read at once, over all connections: 32
// bodies of the largest size. Requests that are not signed in (sign-in
// itself, the open routes) may hold a quarter of it.
inline constexpr std::size_t kBodyBudgetBytes = 32 * kMaxBodyBytes;
// Bodies this small are not counted: they cost no more than a request's
// headers, which the connection cap bounds already.
inline constexpr std::size_t kUncountedBodyBytes = 16 << 10;

// The most event-loop threads the page takes, however many cores there are:
// it is the operator's window, and the file servers need the rest.
inline constexpr int kMaxIoThreads = 8;

// Half the cores this process may use, at least one and at most kMaxIoThreads. A request is a few
// dozen microseconds of work, so one loop serves two cores' worth of
// requests; beyond one, each loop holds its own connections, since handing
// one connection's steps between threads cost futex calls and about a
// quarter more processor per request.
int DefaultIoThreads();

struct HttpLimits {
  // From the connection's accept (or the first byte of a later request)
  // until the end of the request's headers; covers the TLS handshake.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // From the same point until the end of the request's body.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // For writing one response.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // A kept-alive connection waits this long for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // ... and only this long until one of its requests was signed in (a
  // session or a token), so that strangers cannot sit on connections.
  std::chrono::milliseconds open_idle_timeout{std::chrono::seconds(15)};
  // Stop lets requests under way finish for this long, then cuts them.
  std::chrono::milliseconds stop_timeout{std::chrono::seconds(3)};
  std::size_t max_header_bytes = 16 << 10;
  std::size_t max_body_bytes = kMaxBodyBytes;
  // Connections beyond these are closed as soon as they are accepted: in
  // all, from one client address, and from other than loopback addresses
  // (max_connections less the reserve, at most half of it).
  int max_connections = 1024;
  int max_connections_per_address = kConnectionsPerAddress;
  int loopback_reserve = kLoopbackReserve;
  // Request bodies being read at once, in bytes; beyond it a request gets
  // 503 with Retry-After.
  std::size_t body_budget_bytes = kBodyBudgetBytes;
  // Event-loop threads, each with a loop of its own that keeps the
  // connections it was given at accept (see DefaultIoThreads). Endpoints
  // that may block run on the workers.
  int io_threads = DefaultIoThreads();
  int worker_threads = 4;
};

// Whether one more connection fits under the caps of `lim`, with `open`
// connections in all and `from_peer` of them from the client's address.
bool ConnectionFits(const HttpLimits& lim, std::size_t open, std::size_t from_peer, bool loopback);

// What the server hands requests to.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Routes a request whose headers were read (sets path, query, pattern and
  // params); true when its endpoint may block for long, so that it and
  // Admit run on a worker thread.
  virtual bool Route(Request& r) = 0;
  // Decides on a routed request before its body is read (r.body is empty):
  // true when it may proceed, with what the decision found recorded in r
  // (a session, a token's grant); false with the refusal in w.
  virtual bool Admit(Response& w, Request& r) = 0;
  // Answers an admitted request, its body read, into the same w.
  virtual void Answer(Response& w, Request& r) = 0;
  // The answer to a request the server could not read or serve: status 400
  // (malformed), 421 (a foreign Host), 431 (headers too large), 500 (an
  // endpoint failed) or 503 (too many bodies being read).
  virtual void Refuse(Response& w, int status, std::string_view message) = 0;
};

class HttpServer {
 public:
  // `handler` must outlive the server. `tls` present: every connection is TLS
  // with that context (its minimum version raised to TLS 1.2 if lower).
  // `host_names`: what requests may name in Host besides this machine's
  // addresses and names (see host_check.h).
  HttpServer(HttpLimits limits, HttpHandler* handler, std::shared_ptr<ssl_ctx_st> tls,
             base::Logger log, std::vector<std::string> host_names = {});
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port", "[v6]:port" or ":port" (all addresses).
  base::Status Listen(std::string_view address);
  // Serves until Stop; OK when ended by Stop.
  base::Status Serve();
  // Stops accepting, closes idle connections, lets requests under way finish
  // within the stop time limit and then cuts the rest (an error says so).
  // Idempotent.
  base::Status Stop();
  // The bound address, "127.0.0.1:8080" or "[::1]:8080"; empty before Listen.
  std::string Addr() const;
  // Connections open now.
  std::size_t Connections() const;
  // Bytes of request bodies counted against the budget now.
  std::size_t BodyBytesInFlight() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace varuzozor::admin
