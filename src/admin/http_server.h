// The HTTP/1.1 server under the administration page.
//
// Owns: the listening socket (large backlog), the accept loop with its cap on
// connections, TLS on every connection when a context is given, reading each
// request with bounded header and body sizes, the time limits (headers,
// whole request, response write, idle keep-alive), keep-alive, and graceful
// shutdown. Every request is handed to an HttpHandler as a plain Request;
// endpoints that may block run on worker threads, the rest on the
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

#include "admin/http.h"
#include "base/log.h"
#include "base/status.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace varuzozor::admin {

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
  // Stop lets requests under way finish for this long, then cuts them.
  std::chrono::milliseconds stop_timeout{std::chrono::seconds(3)};
  std::size_t max_header_bytes = 16 << 10;
  std::size_t max_body_bytes = kMaxBodyBytes;
  // Connections beyond this are closed as soon as they are accepted.
  int max_connections = 1024;
  // One event-loop thread: a request is a few dozen microseconds of work,
  // and handing connections between two threads cost more than it spread
  // (on two cores, 28,000 against 21,000 requests/s, and a quarter less
  // processor per request). Endpoints that may block run on the workers.
  int io_threads = 1;
  int worker_threads = 4;
};

// What the server hands requests to.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Routes a request read from the wire (sets path, query, pattern and
  // params); true when its endpoint may block for long, so that it runs on a
  // worker thread.
  virtual bool Route(Request& r) = 0;
  // Answers a routed request.
  virtual void Serve(Response& w, Request& r) = 0;
  // The answer to a request the server could not read or serve: status 400
  // (malformed), 431 (headers too large) or 500 (an endpoint failed).
  virtual void Refuse(Response& w, int status, std::string_view message) = 0;
};

class HttpServer {
 public:
  // `handler` must outlive the server. `tls` present: every connection is TLS
  // with that context (its minimum version raised to TLS 1.2 if lower).
  HttpServer(HttpLimits limits, HttpHandler* handler, std::shared_ptr<ssl_ctx_st> tls,
             base::Logger log);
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

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace varuzozor::admin
