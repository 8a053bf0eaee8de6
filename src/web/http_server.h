// The HTTP/1.1 server under the web entry.
//
// Owns: the listening socket (large backlog), the accept loop through the
// connection guard (and, behind a load balancer, the PROXY protocol header
// read before anything else), TLS on every connection when a context is
// given (taken anew for each connection, so a reloaded certificate serves the
// next one), reading each request with bounded headers, JSON bodies of at
// most kMaxJsonBody and streamed upload bodies handed to a Sink piece by
// piece, writing answers with bodies streamed from a source in pieces of
// fixed size, paced by the account's flow, the time limits (headers, a body
// that stops arriving, a client that stops reading, idle keep-alive), and
// shutdown. Boost.Asio and Boost.Beast stay inside http_server.cc.
// Uses: base, guard, proxyproto, OpenSSL. Thread safety: Listen, Serve, Stop
// and Addr may be called from any thread; the handler is called from the
// I/O threads, for different connections at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/status.h"
#include "guard/guard.h"
#include "web/http.h"

struct ssl_ctx_st;

namespace varuzozor::web {

struct HttpLimits {
  std::chrono::milliseconds header_timeout{std::chrono::seconds(20)};
  // A body piece or a written piece that makes no progress for this long
  // ends the connection.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  std::size_t max_header_bytes = 16 << 10;
  // The piece size of streamed bodies, both ways; one buffer per connection.
  std::size_t piece_bytes = 256 << 10;
  // Connections in all; the guard bounds them per address.
  int max_connections = 2048;
  int io_threads = 0;  // 0: one per core, at most 8
};

struct HttpOptions {
  HttpLimits limits;
  Handler* handler = nullptr;  // must outlive the server
  // The context for the next connection; null for plain HTTP.
  std::function<std::shared_ptr<ssl_ctx_st>()> tls;
  guard::Guard* guard = nullptr;
  std::string proto = "web";
  bool proxied = false;
  std::vector<std::string> proxy_trusted;
  base::Logger log;
};

class HttpServer {
 public:
  explicit HttpServer(HttpOptions opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" or "[v6]:port".
  base::Status Listen(std::string_view address);
  // Serves until Stop; OK when ended by Stop.
  base::Status Serve();
  base::Status Stop();
  std::string Addr() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varuzozor::web
