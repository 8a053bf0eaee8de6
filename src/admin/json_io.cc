/*
 * Turns request bodies into decoded JSON values and results into JSON answers. Every reader ends
 * in the ReadJSON that takes a decoder: it rejects an oversized or blank body, cuts the rest after
 * its first value, parses that part strictly and hands the value on. A failure at any step becomes
 * one 400 answer through WriteError, so an endpoint that gets false has nothing left to write. No
 * state is kept between calls.
 */
#include "admin/json_io.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>

#include "base/encoding.h"
#include "base/json.h"

namespace varuzozor::admin {
namespace {

namespace json = boost::json;

// Parser callbacks that build nothing: used only to find where the first
// value of a body ends.
struct Skipper {
  // The largest possible sizes, so that no length limit stops the scan; only syntax and depth can.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec = boost::system::error_code;
  // True from a callback tells the parser to go on.
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_key_part(std::string_view, std::size_t, ec&) { return true; }
  bool on_key(std::string_view, std::size_t, ec&) { return true; }
  bool on_string_part(std::string_view, std::size_t, ec&) { return true; }
  bool on_string(std::string_view, std::size_t, ec&) { return true; }
  bool on_number_part(std::string_view, ec&) { return true; }
  bool on_int64(std::int64_t, std::string_view, ec&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, ec&) { return true; }
  bool on_double(double, std::string_view, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(std::string_view, ec&) { return true; }
  bool on_comment(std::string_view, ec&) { return true; }
};

// Shared by the scan and the strict parser, so both apply the same nesting limit.
constexpr std::size_t kMaxDepth = 64;

// The body up to the end of its first JSON value (all of it when the value is
// malformed, so that the strict parser reports where).
std::string_view FirstValue(std::string_view body) {
  json::parse_options opt;
  opt.max_depth = kMaxDepth;
  json::basic_parser<Skipper> p(opt);
  boost::system::error_code ec;
  // False says that no more input follows, so a number at the very end counts as complete. The
  // result is the count of bytes consumed: 7 for {"a":1}{"b":2}, which drops the second object.
  std::size_t n = p.write_some(false, body.data(), body.size(), ec);
  if (ec || !p.done()) return body;
  return body.substr(0, n);
}

bool IsBlank(std::string_view s) {
  // True for an empty string too, since the search finds nothing in it.
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

bool ReadJSON(Response& w, const Request& r, const JsonDecoder& decode) {
  base::Status err;
  // Checked first, so that an oversized body is reported as such and never parsed.
  if (r.body_too_large) {
    err = base::Error("larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  } else if (IsBlank(r.body)) {
    err = base::Error("unexpected end of input");
  } else {
    base::JsonLimits limits;
    limits.max_depth = kMaxDepth;
    auto v = base::ParseJson(FirstValue(r.body), limits);
    err = v.ok() ? decode(*v) : v.status();
  }
  if (err.ok()) return true;
  WriteError(w, 400, "request body: " + err.message());
  return false;
}

bool ReadJSON(Response& w, const Request& r, std::initializer_list<TextField> fields) {
  return ReadJSON(w, r, [&](const json::value& v) -> base::Status {
    if (!v.is_object()) return base::Error("want a JSON object");
    // Targets are written as their keys are met. An error at a later key leaves earlier targets
    // changed, so callers must not rely on them after false.
    for (const auto& kv : v.get_object()) {
      // An exact match wins over one that differs in case, whatever the order of `fields`.
      const TextField* match = nullptr;
      for (const TextField& f : fields) {
        if (f.key == kv.key()) match = &f;
      }
      // Keys match without regard to case as a fallback, as in the
      // configuration file.
      for (const TextField& f : fields) {
        if (match == nullptr && base::EqualFoldAscii(f.key, kv.key())) match = &f;
      }
      if (match == nullptr) return base::Error("unknown key " + base::Quote(kv.key()));
      // Null leaves the target as it is, but only for a known key: an unknown one has been refused
      // above, even with null.
      if (kv.value().is_null()) continue;
      if (!kv.value().is_string()) {
        return base::Error("key " + base::Quote(kv.key()) + ": want a string");
      }
      *match->out = std::string(kv.value().get_string());
    }
    return base::OkStatus();
  });
}

bool ReadAnyObject(Response& w, const Request& r) {
  return ReadJSON(w, r, [](const json::value& v) -> base::Status {
    if (!v.is_object()) return base::Error("want a JSON object");
    return base::OkStatus();
  });
}

void WriteJSON(Response& w, int status, const json::value& v) {
  w.headers.Set("Content-Type", "application/json");
  w.status = status;
  // Drops a stream set earlier, because the answer is now the body alone.
  w.stream = nullptr;
  w.body.clear();
  base::WriteJson(w.body, v);
  w.body.push_back('\n');
}

void WriteError(Response& w, int status, std::string_view message) {
  json::object o;
  o.emplace("error", json::string(message));
  WriteJSON(w, status, o);
}

}  // namespace varuzozor::admin
