// The administration API: the route table with its endpoints behind the
// request gate, the static console files, and the headers of every answer.
//
// Owns: the endpoint of every route (those not in this build answer 501),
// GET /api/app, and the state the endpoints share (the admin section, the
// TLS fingerprint). Sessions and tokens are judged by a SignIn.
// Uses: config, base, OpenSSL (certificate fingerprint).
// Thread safety: Serve may be called from many threads at once; Handle only
// before the server starts.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin/gate.h"
#include "admin/http.h"
#include "admin/http_server.h"
#include "admin/static_files.h"
#include "base/log.h"
#include "base/status.h"
#include "config/config.h"

struct ssl_ctx_st;

namespace varuzozor::admin {

struct HandlerOptions {
  config::AdminConfig config;
  // Present when the page runs over TLS.
  std::shared_ptr<ssl_ctx_st> tls;
  // Judges sessions and tokens; null: NoSignIn.
  std::shared_ptr<SignIn> sign_in;
  std::span<const StaticFile> files;
  base::Logger log;
};

class Handler : public HttpHandler {
 public:
  explicit Handler(HandlerOptions opts);

  bool Route(Request& r) override;
  // The security headers, then for /api/ paths the gate; static files pass.
  bool Admit(Response& w, Request& r) override;
  // The route's endpoint, or the static file.
  void Answer(Response& w, Request& r) override;
  // The whole outer handler, for a request in hand: Admit, then Answer.
  void Serve(Response& w, Request& r);
  void Refuse(Response& w, int status, std::string_view message) override;

  // Installs the endpoint of the route `pattern` ("GET /api/status"); the
  // route table says whether it runs on a worker thread, `on_worker` sends
  // it there in any case. False for a pattern that is not in the table
  // (CheckRoutes then fails).
  bool Handle(std::string_view pattern, Endpoint endpoint, bool on_worker = false);
  // OK when every route of the table has an endpoint and every Handle named
  // a route; otherwise an error naming the first of each kind that does not.
  base::Status CheckRoutes() const;

  // True when the page runs over TLS (the session cookie is then Secure).
  bool secure() const { return secure_; }
  // SHA-256 of the first certificate's DER bytes, 64 lower-case hex digits;
  // empty without TLS or certificate.
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  struct Slot {
    Endpoint endpoint;
    bool installed = false;
    bool on_worker = false;
  };

  void App(Response& w, Request& r);
  // The route table's entry of r.pattern; nullptr for the catch-all.
  const Slot* SlotOf(const Request& r, bool* sign_in) const;

  config::AdminConfig config_;
  std::shared_ptr<SignIn> sign_in_;
  std::span<const StaticFile> files_;
  base::Logger log_;
  bool secure_ = false;
  std::string fingerprint_;
  std::vector<Slot> slots_;           // one per entry of Routes()
  std::vector<std::string> unknown_;  // what Handle was given that is no route
  std::vector<config::Network> metrics_allow_;
  Endpoint not_found_;
};

// Checks the admin section (the main password hash must be a bcrypt hash)
// and builds the handler.
base::Result<std::unique_ptr<Handler>> NewHandler(HandlerOptions opts);

// The fingerprint of the first certificate of a TLS context; empty when none.
std::string CertificateFingerprint(ssl_ctx_st* ctx);

}  // namespace varuzozor::admin
