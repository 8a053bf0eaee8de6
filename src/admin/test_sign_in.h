// A SignIn for tests: sessions by cookie value, tokens by text.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "admin/gate.h"
#include "admin/json_io.h"
#include "admin/routes.h"

namespace varuzozor::admin::testing {

class FakeSignIn : public SignIn {
 public:
  std::map<std::string, Session> sessions;   // cookie value -> session
  std::map<std::string, TokenGrant> tokens;  // token text -> grant
  std::atomic<int> session_lookups{0};

  std::optional<Session> SessionOf(const Request& r) override {
    ++session_lookups;
    constexpr std::string_view kName = "quellane_session=";
    for (std::string_view cookie : r.headers.Values("Cookie")) {
      std::size_t at = cookie.find(kName);
      if (at == std::string_view::npos) continue;
      std::string_view v = cookie.substr(at + kName.size());
      v = v.substr(0, v.find(';'));
      auto it = sessions.find(std::string(v));
      if (it != sessions.end()) return it->second;
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<TokenGrant> BearerAuth(Response& w, const Request& r) override {
    std::string_view h = r.headers.Get("Authorization");
    std::size_t blank = h.find(' ');
    std::string scheme(h.substr(0, blank));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = blank == std::string_view::npos || scheme != "bearer"
                  ? tokens.end()
                  : tokens.find(std::string(h.substr(blank + 1)));
    if (it == tokens.end()) {
      w.headers.Set("WWW-Authenticate", "Bearer realm=\"tarnwick\"");
      WriteError(w, 401, "invalid API token");
      return std::nullopt;
    }
    if (!TokenRoute(r.pattern)) {
      WriteError(w, 403, "this endpoint needs the signed-in administrator, not an API token");
      return std::nullopt;
    }
    return it->second;
  }
};

}  // namespace varuzozor::admin::testing
