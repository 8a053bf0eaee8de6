// The route table of the administration API and its role tables.
//
// Owns: the one table of every route: its pattern, whether it needs sign-in,
// the session roles and API-token scopes that may call it, and whether its
// endpoint runs on a worker thread; matching a request's
// method and path against them ({id} and {name} stand for one segment; GET
// also matches HEAD), the once-only percent-decoding of path segments with
// the refusal of path tricks, and RoleAllows and TokenRoute over the table.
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

// Session roles, as bits of Route::roles.
enum RoleBit : unsigned {
  kViewer = 1,
  kOperator = 2,
  kAdmin = 4,
  kAnyRole = kViewer | kOperator | kAdmin,
};

// Which API tokens may call a route.
enum class TokenScopes {
  kIgnored,   // the route needs no sign-in: an Authorization header is ignored
  kNone,      // no token: only a signed-in session
  kReadFull,  // tokens of scope "read" or "full"
  kFull,      // tokens of scope "full" (it changes something)
  kCentral,   // tokens of scope "central" only
};

struct Route {
  std::string_view pattern;  // method, one blank, path: "DELETE /api/tokens/{id}"
  bool sign_in;              // the gate demands a session or a token
  unsigned roles;            // RoleBit: the session roles that may call it
  TokenScopes tokens;
  bool slow;  // the endpoint may block (bcrypt, disk, network): runs on a worker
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

// The row of `pattern`; nullptr when the table has none.
const Route* FindRoute(std::string_view pattern);

// Whether a session of `role` may call the route `pattern`.
bool RoleAllows(std::string_view role, std::string_view pattern);
// Whether an API token (of some scope) may call the route `pattern`.
bool TokenRoute(std::string_view pattern);

}  // namespace varuzozor::admin
