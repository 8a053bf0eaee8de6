// The request gate every /api/ route runs through, and the headers of every
// answer.
//
// Owns: the order of the checks (no-store, origin, token detection, body
// type, session and role) and the SignIn seam they ask about sessions and
// tokens. The session store and the token check live behind SignIn.
// Uses: nothing of ours beyond the records of http.h.
// Thread safety: free functions; a SignIn must accept calls from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "admin/http.h"

namespace varuzozor::admin {

// An endpoint: answers the request into w.
using Endpoint = std::function<void(Response& w, Request& r)>;

// Who a request is, as the sign-in side of the page knows it.
class SignIn {
 public:
  virtual ~SignIn() = default;
  // The valid session named by the request's first "quellane_session"
  // cookie; nullopt when there is none.
  virtual std::optional<Session> SessionOf(const Request& r) = 0;
  // The check of a token request (r.pattern is set). Accepts with the token's
  // label and scope, or writes the refusal (401, 403, 429) into w and returns
  // nullopt.
  virtual std::optional<TokenGrant> BearerAuth(Response& w, const Request& r) = 0;
  // Why the session the request's cookie names has ended ("expired",
  // "password_changed", "role_changed", "removed"), for a 401 the sign-in
  // form can explain; "" when unknown.
  virtual std::string EndReason(const Request& r) {
    (void)r;
    return "";
  }
};

// A SignIn that knows no session and refuses every token with 401: what the
// page uses until sign-in is configured.
class NoSignIn : public SignIn {
 public:
  std::optional<Session> SessionOf(const Request& r) override;
  std::optional<TokenGrant> BearerAuth(Response& w, const Request& r) override;
};

// Sets the four security headers on an answer, replacing earlier values.
void SetSecurityHeaders(Response& w);

// Runs the gate's checks for a request already routed (r.pattern set). They
// look at the headers only, so the server asks before it reads a body. True
// when every check passes (r then carries the session, or the token's actor
// and scope); otherwise false with the refusal in w.
bool GateAdmits(Response& w, Request& r, bool sign_in, SignIn& auth);
// GateAdmits, then `endpoint` when it passes.
void Gate(Response& w, Request& r, bool sign_in, SignIn& auth, const Endpoint& endpoint);

// Whether a Content-Type value is the media type application/json (letter
// case ignored, well-formed parameters allowed).
bool IsJSONMediaType(std::string_view content_type);

// The session a request carries; a token request (none) counts as the main
// administrator: no user name, role "administrator".
Session Sess(const Request& r);
// The audit actor of a request: a token's actor, else "name (role)" for a
// named administrator, else "administrator".
std::string Actor(const Request& r);

}  // namespace varuzozor::admin
