/*
 * Reads and builds the plain records of one HTTP exchange without touching a socket. Query lookups
 * share one walk over the still encoded query string and decode just the value that matched, while
 * JSON answers go through one helper that sets their content type. PercentDecode works in a single
 * pass and gives nothing for a broken escape.
 */
#include "web/http.h"

#include <boost/json.hpp>

#include "base/json.h"

namespace varuzozor::web {

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

namespace {

// Calls fn(key, raw value) for each query parameter until it answers true.
template <typename Fn>
void EachParam(std::string_view q, Fn fn) {
  // For "a=1&b" fn gets ("a", "1") and then ("b", ""). Keys are passed on undecoded.
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view one = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    std::size_t eq = one.find('=');
    std::string_view k = one.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : one.substr(eq + 1);
    if (fn(k, v)) return;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Request::Query(std::string_view name) const {
  std::string out;
  EachParam(query, [&](std::string_view k, std::string_view v) {
    if (k != name) return false;
    // A bad escape yields "", just like an absent parameter; HasQuery tells the two apart.
    out = PercentDecode(v, true).value_or("");
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  EachParam(query, [&](std::string_view k, std::string_view) { return found = (k == name); });
  return found;
}

void Response::Set(std::string_view name, std::string_view value) {
  // Names compare byte for byte, so "content-type" would be added beside "Content-Type", not
  // replace it.
  for (auto& [k, v] : headers) {
    if (k == name) {
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

Response JsonResponse(int status, std::string body) {
  Response w;
  w.status = status;
  w.body = std::move(body);
  w.Set("Content-Type", "application/json");
  return w;
}

Response ErrorResponse(int status, std::string_view message) {
  return JsonResponse(status, base::ToJson(boost::json::object{{"error", message}}));
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // "%2F" at i = 0 passes, as 2 < 3; "%2" stops here, before s[i + 2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace varuzozor::web
