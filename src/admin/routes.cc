#include "admin/routes.h"

#include <array>

#include "base/encoding.h"

namespace varuzozor::admin {
namespace {

// Sign-in, roles, token scopes and where the endpoint runs, one row per
// route, in the order of the table the console and scripts rely on. "Slow"
// endpoints may block (bcrypt, disk, the network, the servers starting) and
// run on a worker thread.
// Sized by its rows, so adding a route touches one line.
constexpr auto kRoutes = std::to_array<Route>({
    // pattern, sign-in, roles, token scopes, slow
    {"GET /api/app", false, kAnyRole, TokenScopes::kIgnored, false},
    {"POST /api/login", false, kAnyRole, TokenScopes::kIgnored, true},
    {"POST /api/logout", true, kViewer | kOperator | kAdmin, TokenScopes::kNone, false},
    {"GET /api/status", true, kViewer | kOperator | kAdmin, TokenScopes::kReadFull, false},
    {"GET /api/dashboard", true, kViewer | kOperator | kAdmin, TokenScopes::kReadFull, false},
    {"GET /api/throughput", true, kViewer | kOperator | kAdmin, TokenScopes::kReadFull, false},
    {"GET /api/connect", true, kViewer | kOperator | kAdmin, TokenScopes::kNone, false},
    {"POST /api/connect/public-ip", true, kAdmin, TokenScopes::kNone, true},
    {"POST /api/sessions/{id}/disconnect", true, kOperator | kAdmin, TokenScopes::kFull, true},
    {"POST /api/start", true, kOperator | kAdmin, TokenScopes::kFull, true},
    {"POST /api/stop", true, kOperator | kAdmin, TokenScopes::kFull, true},
    {"GET /api/config", true, kViewer | kOperator | kAdmin, TokenScopes::kReadFull, false},
    {"PUT /api/config", true, kAdmin, TokenScopes::kFull, true},
    {"GET /api/blocked", true, kViewer | kOperator | kAdmin, TokenScopes::kReadFull, false},
    {"POST /api/unblock", true, kOperator | kAdmin, TokenScopes::kFull, true},
    {"GET /api/logs", true, kViewer | kOperator | kAdmin, TokenScopes::kReadFull, false},
    {"GET /api/logs.csv", true, kOperator | kAdmin, TokenScopes::kReadFull, false},
    {"GET /api/me", true, kViewer | kOperator | kAdmin, TokenScopes::kNone, false},
    {"POST /api/me/password", true, kViewer | kOperator | kAdmin, TokenScopes::kNone, true},
    {"GET /api/admins", true, kAdmin, TokenScopes::kNone, false},
    {"POST /api/admins", true, kAdmin, TokenScopes::kNone, true},
    {"PUT /api/admins/{name}", true, kAdmin, TokenScopes::kNone, true},
    {"DELETE /api/admins/{name}", true, kAdmin, TokenScopes::kNone, true},
    {"GET /api/mfa", true, kViewer | kOperator | kAdmin, TokenScopes::kNone, false},
    {"POST /api/mfa/setup", true, kViewer | kOperator | kAdmin, TokenScopes::kNone, false},
    {"POST /api/mfa/enable", true, kViewer | kOperator | kAdmin, TokenScopes::kNone, true},
    {"POST /api/mfa/disable", true, kViewer | kOperator | kAdmin, TokenScopes::kNone, true},
    {"GET /api/central/config", true, kAdmin, TokenScopes::kCentral, true},
    {"GET /api/central", true, kAdmin, TokenScopes::kNone, false},
    {"POST /api/central/sync", true, kAdmin, TokenScopes::kNone, true},
    {"POST /api/ldap/test", true, kAdmin, TokenScopes::kNone, true},
    {"GET /api/audit", true, kAdmin, TokenScopes::kReadFull, true},
    {"GET /api/tokens", true, kAdmin, TokenScopes::kNone, false},
    {"POST /api/tokens", true, kAdmin, TokenScopes::kNone, true},
    {"DELETE /api/tokens/{id}", true, kAdmin, TokenScopes::kNone, true},
    // Share links of the web entry; revoking rewrites the data folder's file.
    {"GET /api/shares", true, kViewer | kOperator | kAdmin, TokenScopes::kReadFull, true},
    {"DELETE /api/shares/{id}", true, kOperator | kAdmin, TokenScopes::kFull, true},

    {"GET /api/usage", true, kViewer | kOperator | kAdmin, TokenScopes::kReadFull, false},
    {"POST /api/usage/scan", true, kOperator | kAdmin, TokenScopes::kFull, true},
    // Outside /api/, where scrapers look; admin.metrics_allow may open it.
    {"GET /metrics", true, kViewer | kOperator | kAdmin, TokenScopes::kReadFull, false},
});

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next segment of `path` after position `pos` (which is at a "/").
std::string_view NextSegment(std::string_view path, std::size_t& pos) {
  std::size_t start = pos + 1;
  std::size_t end = path.find('/', start);
  if (end == std::string_view::npos) end = path.size();
  pos = end;
  return path.substr(start, end - start);
}

}  // namespace

std::span<const Route> Routes() { return kRoutes; }

bool DecodeSegment(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return false;
      int hi = HexValue(raw[i + 1]);
      int lo = HexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    out.push_back(c);
  }
  if (out.empty() || out == "." || out == "..") return false;
  for (std::size_t i = 0; i < out.size();) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = base::DecodeUtf8(out, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

const Route* MatchRoute(std::string_view method, std::string_view path,
                        std::vector<std::pair<std::string, std::string>>& params) {
  params.clear();
  if (path.empty() || path.front() != '/') return nullptr;
  // Decode every segment once, up front: a trick in any of them ends matching.
  std::vector<std::string_view> raw;
  for (std::size_t pos = 0; pos < path.size();) raw.push_back(NextSegment(path, pos));
  std::vector<std::string> seg(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (!DecodeSegment(raw[i], seg[i])) return nullptr;
  }
  for (const Route& r : kRoutes) {
    std::string_view p = r.pattern;
    std::size_t blank = p.find(' ');
    std::string_view m = p.substr(0, blank);
    if (m != method && !(m == "GET" && method == "HEAD")) continue;
    std::string_view rp = p.substr(blank + 1);
    std::size_t pos = 0, i = 0;
    bool ok = true;
    std::vector<std::pair<std::string, std::string>> found;
    while (pos < rp.size()) {
      std::string_view want = NextSegment(rp, pos);
      if (i >= seg.size()) {
        ok = false;
        break;
      }
      if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
        found.emplace_back(std::string(want.substr(1, want.size() - 2)), seg[i]);
      } else if (want != raw[i]) {
        // Literal segments are plain ASCII, compared with the raw text so
        // that an escaped spelling of a literal name matches nothing.
        ok = false;
        break;
      }
      ++i;
    }
    if (ok && i == seg.size()) {
      params = std::move(found);
      return &r;
    }
  }
  return nullptr;
}

const Route* FindRoute(std::string_view pattern) {
  for (const Route& r : kRoutes) {
    if (r.pattern == pattern) return &r;
  }
  return nullptr;
}

bool RoleAllows(std::string_view role, std::string_view pattern) {
  // The administrator may call every route, so that no table slip can lock
  // the page's owner out.
  if (pattern == kNotFoundPattern || pattern.empty() || role == "administrator") return true;
  // Only the routes that need sign-in have a session to judge.
  const Route* r = FindRoute(pattern);
  if (r == nullptr || !r->sign_in) return false;
  if (role == "operator") return (r->roles & kOperator) != 0;
  if (role == "viewer") return (r->roles & kViewer) != 0;
  return false;
}

bool TokenRoute(std::string_view pattern) {
  const Route* r = FindRoute(pattern);
  return r != nullptr && r->sign_in && r->tokens != TokenScopes::kNone;
}

}  // namespace varuzozor::admin
