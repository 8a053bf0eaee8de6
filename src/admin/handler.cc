#include "admin/handler.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/json/object.hpp>

#include "admin/json_io.h"
#include "admin/metrics.h"
#include "admin/routes.h"
#include "base/encoding.h"
#include "base/password.h"

namespace varuzozor::admin {
namespace {

bool IsAPIPath(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

void NotBuilt(Response& w, Request&) {
  WriteError(w, 501, "this endpoint is not in this build yet");
}

}  // namespace

Handler::Handler(HandlerOptions opts)
    : config_(std::move(opts.config)),
      sign_in_(std::move(opts.sign_in)),
      files_(opts.files),
      log_(std::move(opts.log)),
      secure_(opts.tls != nullptr),
      fingerprint_(CertificateFingerprint(opts.tls.get())),
      slots_(Routes().size()),
      metrics_allow_(MetricsNetworks(config_.metrics_allow)) {
  if (!sign_in_) sign_in_ = std::make_shared<NoSignIn>();
  for (Slot& s : slots_) s.endpoint = NotBuilt;
  Handle("GET /api/app", [this](Response& w, Request& r) { App(w, r); });
  not_found_ = [](Response& w, Request&) { WriteError(w, 404, "no such endpoint"); };
}

bool Handler::Handle(std::string_view pattern, Endpoint endpoint, bool on_worker) {
  auto routes = Routes();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (routes[i].pattern == pattern) {
      slots_[i] = Slot{std::move(endpoint), true, on_worker};
      return true;
    }
  }
  unknown_.emplace_back(pattern);
  return false;
}

base::Status Handler::CheckRoutes() const {
  if (!unknown_.empty()) {
    return base::Error("an endpoint names no route of the table: " + unknown_.front());
  }
  auto routes = Routes();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (!slots_[i].installed) {
      return base::Error("the route " + std::string(routes[i].pattern) + " has no endpoint");
    }
  }
  return base::OkStatus();
}

bool Handler::Route(Request& r) {
  std::string_view target = r.target;
  std::size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  r.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  r.pattern.clear();
  r.params.clear();
  if (!IsAPIPath(r.path) && r.path != kMetricsPath) return false;
  const admin::Route* route = MatchRoute(r.method, r.path, r.params);
  if (route == nullptr) {
    r.pattern = std::string(kNotFoundPattern);
    return false;
  }
  r.pattern = std::string(route->pattern);
  return route->slow || slots_[route - Routes().data()].on_worker;
}

const Handler::Slot* Handler::SlotOf(const Request& r, bool* sign_in) const {
  *sign_in = false;
  if (r.pattern == kNotFoundPattern) return nullptr;
  auto routes = Routes();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (routes[i].pattern == r.pattern) {
      *sign_in = routes[i].sign_in;
      if (r.pattern == kMetricsRoute && MetricsOpenTo(metrics_allow_, r)) *sign_in = false;
      return &slots_[i];
    }
  }
  return nullptr;
}

bool Handler::Admit(Response& w, Request& r) {
  SetSecurityHeaders(w);
  if (r.pattern.empty()) return true;
  bool sign_in;
  SlotOf(r, &sign_in);
  return GateAdmits(w, r, sign_in, *sign_in_);
}

void Handler::Answer(Response& w, Request& r) {
  if (r.pattern.empty()) {
    ServeStatic(w, r, files_);
    return;
  }
  bool sign_in;
  const Slot* slot = SlotOf(r, &sign_in);
  (slot != nullptr ? slot->endpoint : not_found_)(w, r);
}

void Handler::Serve(Response& w, Request& r) {
  if (Admit(w, r)) Answer(w, r);
}

void Handler::Refuse(Response& w, int status, std::string_view message) {
  SetSecurityHeaders(w);
  w.headers.Set("Cache-Control", "no-store");
  WriteError(w, status, message);
}

void Handler::App(Response& w, Request&) {
  boost::json::object o;
  o.emplace("desktop", false);
  o.emplace("locked", false);
  o.emplace("lock_enabled", false);
  o.emplace("accounts", !config_.users.empty());
  WriteJSON(w, 200, o);
}

base::Result<std::unique_ptr<Handler>> NewHandler(HandlerOptions opts) {
  if (!base::IsBcryptHash(opts.config.password_hash)) {
    return base::Error("admin.password_hash is not a bcrypt hash: " +
                       std::string(opts.config.password_hash.empty()
                                       ? "the hash is empty"
                                       : "the text does not have the form of one"));
  }
  return std::make_unique<Handler>(std::move(opts));
}

std::string CertificateFingerprint(ssl_ctx_st* ctx) {
  if (ctx == nullptr) return "";
  X509* cert = SSL_CTX_get0_certificate(ctx);
  if (cert == nullptr) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return "";
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

}  // namespace varuzozor::admin
