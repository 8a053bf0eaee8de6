// The administration page's own view of one HTTP exchange.
//
// Owns: the plain request and response records that the request gate, the
// route table and the endpoints work on. The HTTP server (http_server.cc)
// fills a Request from the wire and writes the Response back, so everything
// above it compiles without Boost.Beast and is tested without sockets.
// Uses: nothing of ours. Thread safety: plain values; one request belongs to
// the one task that serves it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timefmt.h"

namespace varuzozor::admin {

// The largest request body read; a larger one is refused by ReadJSON.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of `name`; empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every earlier value of `name`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The signed-in administrator a browser request carries.
struct Session {
  base::SysTime expiry{};
  std::string user;  // the stored user name; empty for the main administrator
  std::string role;  // "administrator", "operator" or "viewer"
  std::string pw;    // password tag of the hash at sign-in; empty when the hash was empty
};

// What an accepted API token grants a request.
struct TokenGrant {
  std::string label;
  std::string scope;  // "read", "full" or "central"
};

struct Request {
  // From the wire.
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent, e.g. "/api/logs?after=7"
  Headers headers;
  std::string body;
  // The body went past the server's limit; it was not read to its end and
  // `body` holds nothing. ReadJSON answers 400 for it.
  bool body_too_large = false;
  std::string remote;  // the peer, "192.0.2.7:50123" or "[2001:db8::7]:50123"

  // Set by the route table.
  std::string path;     // target before "?", still percent-encoded
  std::string query;    // target after "?", without it
  std::string pattern;  // the matched route, "POST /api/sessions/{id}/disconnect"; empty: none
  // Values of the {id} and {name} segments, percent-decoded once.
  std::vector<std::pair<std::string, std::string>> params;

  // Set by the gate.
  std::optional<Session> session;  // after a successful session check
  std::string actor;               // audit actor of a token request: "token:" + label
  std::string token_scope;         // scope of the token of a token request

  // The value of the path segment named `name` ("id", "name"); empty when none.
  std::string_view Param(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is produced piece by piece instead of from `body`:
  // each call appends the next piece to its argument and answers whether
  // more follow. Sent with chunked transfer coding; an empty body for HEAD.
  std::function<bool(std::string&)> stream;
  // Asked once `stream` has answered that no more follow: false when the body
  // could not be produced to its end. The connection is then closed without
  // the final chunk, so that the client sees an incomplete answer instead of
  // a shortened one that looks whole. Unset: the body is whole.
  std::function<bool()> stream_whole;
  // Closes the connection after this answer.
  bool close = false;
};

// The host part of "host:port" or "[v6]:port" (brackets removed).
std::string RemoteHost(std::string_view remote);

}  // namespace varuzozor::admin
