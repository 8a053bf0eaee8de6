// JSON helpers on Boost.JSON.
//
// Owns: the strict parser used for every file and request body we read (limits
// on size and depth, UTF-8 checked, duplicate keys and trailing data refused,
// objects keep their key order), and the writer used for everything we emit
// (compact or indented by two spaces; "<", ">" and "&" escaped as \u003c,
// \u003e, \u0026; invalid UTF-8 replaced by U+FFFD).
// Uses: Boost.JSON. Thread safety: free functions, no shared state.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "base/status.h"

namespace varuzozor::base {

struct JsonLimits {
  std::size_t max_bytes = 16 << 20;
  std::size_t max_depth = 64;
};

// Parses exactly one JSON value. Errors say where ("line 3, column 7: ...").
Result<boost::json::value> ParseJson(std::string_view text, const JsonLimits& limits = {});

// Appends `v` to `out`. indent 0 writes compact JSON; 2 writes the indented
// form with a space after each colon.
void WriteJson(std::string& out, const boost::json::value& v, int indent = 0);
std::string ToJson(const boost::json::value& v, int indent = 0);
// Appends `s` as a JSON string literal with the escaping above.
void WriteJsonString(std::string& out, std::string_view s);

// The %q form of a text: double quotes, backslash escapes for quotes,
// backslashes and control characters, \x escapes for invalid UTF-8.
std::string Quote(std::string_view s);

// Whether `s` is valid UTF-8.
bool ValidUtf8(std::string_view s);

}  // namespace varuzozor::base
