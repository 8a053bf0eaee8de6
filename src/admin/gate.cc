#include "admin/gate.h"

#include "admin/json_io.h"
#include "admin/routes.h"

namespace varuzozor::admin {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// RFC 7230 token characters.
bool TokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool Token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!TokenChar(c)) return false;
  }
  return true;
}

// A parameter value: a token or a quoted string with backslash escapes.
bool ParamValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(v[i]);
      if (c == '\\') {
        if (++i + 1 >= v.size()) return false;
      } else if (c == '"' || (c < 0x20 && c != '\t') || c == 0x7f) {
        return false;
      }
    }
    return true;
  }
  return Token(v);
}

}  // namespace

std::optional<Session> NoSignIn::SessionOf(const Request&) { return std::nullopt; }

std::optional<TokenGrant> NoSignIn::BearerAuth(Response& w, const Request&) {
  w.headers.Set("WWW-Authenticate", "Bearer realm=\"tarnwick\"");
  WriteError(w, 401, "invalid API token");
  return std::nullopt;
}

void SetSecurityHeaders(Response& w) {
  w.headers.Set("Content-Security-Policy",
                "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
                "base-uri 'none'; form-action 'self'");
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.headers.Set("X-Frame-Options", "DENY");
  w.headers.Set("Referrer-Policy", "no-referrer");
}

bool IsJSONMediaType(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  std::string_view type = Trim(content_type.substr(0, semi));
  constexpr std::string_view kWant = "application/json";
  if (type.size() != kWant.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (Lower(type[i]) != kWant[i]) return false;
  }
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    semi = content_type.find(';');
    std::string_view param = Trim(content_type.substr(0, semi));
    if (param.empty()) continue;
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) return false;
    if (!Token(Trim(param.substr(0, eq))) || !ParamValue(Trim(param.substr(eq + 1)))) {
      return false;
    }
  }
  return true;
}

bool GateAdmits(Response& w, Request& r, bool sign_in, SignIn& auth) {
  w.headers.Set("Cache-Control", "no-store");

  // Browsers say where a request comes from; scripts send no such header.
  std::string_view site = r.headers.Get("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") {
    WriteError(w, 403, "cross-site request refused");
    return false;
  }

  // A token request is judged by its token alone, whatever cookie it has.
  bool token = sign_in && !r.headers.Get("Authorization").empty();
  if (token) {
    std::optional<TokenGrant> grant = auth.BearerAuth(w, r);
    if (!grant) return false;
    r.actor = "token:" + grant->label;
    r.token_scope = grant->scope;
  }

  // A browser can send a form or text/plain to another site without asking
  // first; only a JSON body type proves the request came from our own page.
  if (r.method != "GET" && !token && !IsJSONMediaType(r.headers.Get("Content-Type"))) {
    WriteError(w, 415, "Content-Type must be application/json");
    return false;
  }

  if (sign_in && !token) {
    std::optional<Session> s = auth.SessionOf(r);
    if (!s) {
      std::string why = auth.EndReason(r);
      if (why.empty()) {
        WriteError(w, 401, "sign in first");
      } else {
        WriteJSON(w, 401, boost::json::object{{"error", "sign in first"}, {"reason", why}});
      }
      return false;
    }
    if (!RoleAllows(s->role, r.pattern)) {
      WriteError(w, 403, "your role does not allow this");
      return false;
    }
    r.session = std::move(s);
  }
  return true;
}

void Gate(Response& w, Request& r, bool sign_in, SignIn& auth, const Endpoint& endpoint) {
  if (GateAdmits(w, r, sign_in, auth)) endpoint(w, r);
}

Session Sess(const Request& r) {
  if (r.session) return *r.session;
  Session s;
  s.role = "administrator";
  return s;
}

std::string Actor(const Request& r) {
  if (!r.actor.empty()) return r.actor;
  if (r.session && !r.session->user.empty()) {
    return r.session->user + " (" + r.session->role + ")";
  }
  return "administrator";
}

}  // namespace varuzozor::admin
