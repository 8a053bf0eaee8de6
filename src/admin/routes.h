// The route table of the administration API and its role tables.
//
// Owns: every route pattern with its sign-in flag, matching a request's
// method and path against them ({id} and {name} stand for one segment; GET
// also matches HEAD), the once-only percent-decoding of path segments with
// the refusal of path tricks, and the role tables with RoleAllows.
// Uses: nothing of ours. Thread safety: immutable tables; free functions.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varuzozor::admin {

// The pattern of the catch-all under /api/: every method, every other path.
inline constexpr std::string_view kNotFoundPattern = "/api/";

struct Route {
  std::string_view pattern;  // method, one blank, path: "DELETE /api/tokens/{id}"
  bool sign_in;              // the gate demands a session or a token
};

// Every API route, in the order of the table the console and scripts rely on.
std::span<const Route> Routes();

// The route of `method` and `path` (path still percent-encoded, without the
// query); nullptr when none matches. On a match `params` holds the decoded
// {id}/{name} values. A path whose segments do not decode cleanly (see
// DecodeSegment) matches nothing, so it lands on the catch-all's 404.
const Route* MatchRoute(std::string_view method, std::string_view path,
                        std::vector<std::pair<std::string, std::string>>& params);

// One path segment with its %XX escapes decoded once; false for a bad escape
// or when the result is empty, "." or "..", or holds "/", "\", a control
// character (NUL included) or invalid UTF-8.
bool DecodeSegment(std::string_view raw, std::string& out);

// Whether a session of `role` may call the route `pattern`.
bool RoleAllows(std::string_view role, std::string_view pattern);
// Whether an API token (of some scope) may call the route `pattern`.
bool TokenRoute(std::string_view pattern);

}  // namespace varuzozor::admin
