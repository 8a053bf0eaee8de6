// The web entry's own view of one HTTP exchange.
//
// Owns: the plain request and response records, the body sink for streamed
// uploads and the Handler seam between the wire (http.cc, the one file that
// speaks Boost.Beast) and the file API above it, so the API compiles without
// Beast and its rules are read in one place.
// Uses: base, rate. Thread safety: plain values; one request belongs to the
// one task that serves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "rate/rate.h"

namespace varuzozor::web {

// The largest JSON body read.
inline constexpr std::size_t kMaxJsonBody = 64 << 10;

struct Request {
  std::string method;  // as sent
  std::string target;  // as sent
  std::string path;    // target before "?", percent-decoded once
  std::string query;   // after "?", still encoded
  // Header fields with lower-case names, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote;  // the client, "192.0.2.7:50123" (after a PROXY header)
  bool tls = false;
  int64_t content_length = -1;  // -1: none sent or chunked
  std::string body;             // a JSON body, once read

  // The first value of a lower-case header name; "" when absent.
  std::string_view Header(std::string_view name) const;
  // The decoded value of query parameter `name`; "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body produced piece by piece: each call fills up to `cap` bytes of
  // `buf` and answers how many (0: the end) or an error (the connection is
  // then cut, so the client sees an incomplete answer, never a short one
  // that looks whole).
  std::function<base::Result<std::size_t>(char* buf, std::size_t cap)> source;
  // With `source`: the exact length, or -1 for chunked coding.
  int64_t length = -1;
  // Where the bytes of `source` are paced (the account's download flow).
  rate::Flow* flow = nullptr;
  // Keeps what `source` reads from alive until the answer is sent.
  std::shared_ptr<void> hold;
  bool head = false;  // answer a HEAD: headers only
  bool close = false;

  void Set(std::string_view name, std::string_view value);
};

// Takes a streamed request body.
class Sink {
 public:
  virtual ~Sink() = default;
  // The next bytes of the body; an error ends the request (Finish is then
  // called with complete = false).
  virtual base::Status Write(std::string_view data) = 0;
  // The body ended (complete) or broke off; the answer.
  virtual Response Finish(bool complete) = 0;
  // Where the written bytes are paced (the account's upload flow); may be null.
  virtual rate::Flow* flow() { return nullptr; }
};

// What to do once a request's headers are in.
struct Plan {
  enum Kind { kAnswer, kReadJson, kStream };
  Kind kind = kAnswer;
  Response response;           // kAnswer
  std::unique_ptr<Sink> sink;  // kStream
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Decides on a request whose headers were read (r.body is empty).
  virtual Plan Start(Request& r) = 0;
  // Answers a kReadJson request once its body (at most kMaxJsonBody) is read.
  virtual Response Answer(Request& r) = 0;
  // A plain error answer: {"error": message}.
  virtual Response Refuse(int status, std::string_view message) = 0;
};

// {"error": message} with `status`.
Response ErrorResponse(int status, std::string_view message);
// A JSON answer.
Response JsonResponse(int status, std::string body);
// Percent-decodes once; nothing for a bad escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace varuzozor::web
