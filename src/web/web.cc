/*
 * Puts one web entry together: the link table, the certificate, the browser API, WebDAV and the
 * HTTP server that calls them. Server::New builds them in order of dependence and joins them with
 * plain pointers, so Impl must keep each alive longer than its users. While serving over TLS, the
 * HTTP server gets its context through Certificates::Current, which picks up renewed files without
 * a restart.
 */
#include "web/web.h"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <chrono>

#include "base/mutex.h"
#include "keys/keys.h"
#include "web/api.h"
#include "web/http_server.h"
#include "web/page.h"
#include "web/shares.h"

namespace varuzozor::web {

namespace {

// Compares text only and resolves no names; anything else, an empty address included, counts as
// reachable from outside.
bool IsLoopback(const std::string& bind) {
  return bind.starts_with("127.") || bind == "::1" || bind == "localhost";
}

// When a file last changed, to notice a renewed certificate.
int64_t ChangedAt(const std::string& path) {
  // Size and inode are mixed into the time, so the result is good only for comparing with an
  // earlier one. A file that can't be read for its state gives -1.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec +
         static_cast<int64_t>(st.st_size) * 31 + static_cast<int64_t>(st.st_ino);
}

// The certificate of the entry, made into a context again once one of its
// files changed (looked at no more than once a second).
class Certificates {
 public:
  Certificates(std::string data_dir, config::ServerConfig entry, base::Logger log)
      : data_dir_(std::move(data_dir)), entry_(std::move(entry)), log_(std::move(log)) {}

  // Run by New before the HTTP server exists, so a bad pair fails the start and Current has a
  // context to fall back on.
  base::Status Load() {
    auto ctx = Make();
    if (!ctx.ok()) return ctx.status();
    base::MutexLock l(mu_);
    ctx_ = *ctx;
    stamp_ = Stamp();
    checked_ = std::chrono::steady_clock::now();
    return base::OkStatus();
  }

  // Files are read without the lock. The caller shares ownership, so a context stays valid for
  // those still using it after a newer one takes its place.
  std::shared_ptr<ssl_ctx_st> Current() {
    auto now = std::chrono::steady_clock::now();
    {
      base::MutexLock l(mu_);
      if (now - checked_ < std::chrono::seconds(1)) return ctx_;
      // Set before the lock is released: other threads then return the present context for the
      // next second instead of checking the files as well.
      checked_ = now;
    }
    std::string stamp = Stamp();
    {
      base::MutexLock l(mu_);
      if (stamp == stamp_) return ctx_;
    }
    auto ctx = Make();
    base::MutexLock l(mu_);
    if (!ctx.ok()) {
      // A pair being replaced may be seen half written: the old one serves
      // until both files make a pair again.
      return ctx_;
    }
    // The stamp moves only together with the context. After a failed Make it stays old, so the
    // next check tries again.
    ctx_ = *ctx;
    stamp_ = stamp;
    return ctx_;
  }

 private:
  // This path and KeyPath serve only the stamp, while Make hands the entry's own fields to
  // keys::Certificate. Both must mean the same files, or a renewal goes unnoticed.
  std::string CertPath() const {
    return entry_.cert_file.empty() ? data_dir_ + "/ftps-cert.pem" : entry_.cert_file;
  }
  std::string KeyPath() const {
    return entry_.key_file.empty() ? data_dir_ + "/ftps-key.pem" : entry_.key_file;
  }
  std::string Stamp() const {
    return std::to_string(ChangedAt(CertPath())) + "/" + std::to_string(ChangedAt(KeyPath()));
  }

  // Needs no lock, as it reads only const members and builds a new context.
  base::Result<std::shared_ptr<ssl_ctx_st>> Make() const {
    auto cert = keys::Certificate(data_dir_, entry_.cert_file, entry_.key_file);
    if (!cert.ok()) return base::Wrap(cert.status(), "certificate");
    std::shared_ptr<ssl_ctx_st> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx) return base::Error("certificate: could not make a TLS context");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    if (base::Status s = cert->UseIn(ctx.get()); !s.ok()) return base::Wrap(s, "certificate");
    return ctx;
  }

  const std::string data_dir_;
  const config::ServerConfig entry_;
  const base::Logger log_;
  base::Mutex mu_;
  std::shared_ptr<ssl_ctx_st> ctx_ VZ_GUARDED_BY(mu_);
  std::string stamp_ VZ_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point checked_ VZ_GUARDED_BY(mu_){};
};

}  // namespace

bool UsesTls(const config::ServerConfig& entry) {
  return !IsLoopback(entry.bind) || !entry.cert_file.empty() || entry.tls_mode == "tls";
}

// Members are destroyed in reverse order, so http goes before the api and certs it points to, and
// api before dav and shares. Keep that order when adding one; New relies on it when it returns
// early.
struct Server::Impl {
  Options opts;
  std::shared_ptr<Shares> shares;
  std::unique_ptr<Certificates> certs;
  std::unique_ptr<Dav> dav;
  std::unique_ptr<Api> api;
  std::unique_ptr<HttpServer> http;
};

base::Result<std::unique_ptr<Server>> Server::New(Options opts) {
  auto impl = std::make_unique<Impl>();
  base::Logger log = opts.Log.With({{"proto", "web"}});
  if (opts.DataDir.empty()) {
    impl->shares = std::move(Shares::Open("")).value();  // in memory: never fails
  } else {
    // Entries with the same data folder get the same table, so that they don't overwrite each
    // other's changes to the file.
    auto shares = Shares::Shared(opts.DataDir + "/shares.json");
    if (!shares.ok()) return base::Wrap(shares.status(), "links");
    impl->shares = std::move(*shares);
  }
  if (UsesTls(opts.Config)) {
    impl->certs = std::make_unique<Certificates>(opts.DataDir, opts.Config, log);
    VZ_RETURN_IF_ERROR(impl->certs->Load());
  }
  ApiOptions a;
  a.door = opts.Door;
  a.guard = opts.Guard;
  a.log = log;
  a.shares = impl->shares.get();
  a.assets = PageAssets();
  a.set_password = opts.SetPassword;
  impl->dav = std::make_unique<Dav>(Dav::Options{opts.Door, opts.Guard, opts.Log.With({{"proto", "webdav"}})});
  a.dav = impl->dav.get();
  impl->api = std::make_unique<Api>(std::move(a));
  HttpOptions h;
  h.handler = impl->api.get();
  // Left unset for plain HTTP. The pointer stays good because Impl owns the Certificates.
  if (impl->certs) h.tls = [c = impl->certs.get()] { return c->Current(); };
  h.guard = opts.Guard;
  h.proto = "web";
  h.proxied = opts.Config.proxy_protocol;
  h.proxy_trusted = opts.Config.proxy_trusted;
  h.log = log;
  impl->http = std::make_unique<HttpServer>(std::move(h));
  // Moved last, since the steps above still read from opts.
  impl->opts = std::move(opts);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stops first, then frees the parts from user to used; certs and shares follow when impl_ itself
// goes.
Server::~Server() {
  (void)Stop();
  impl_->http.reset();
  impl_->api.reset();
  impl_->dav.reset();
}

base::Status Server::Listen() { return impl_->http->Listen(impl_->opts.Config.Addr()); }
base::Status Server::Serve() { return impl_->http->Serve(); }
// Also called by the destructor, so it can run a second time after an explicit stop. The status is
// that of the HTTP server alone.
base::Status Server::Stop() {
  base::Status s = impl_->http->Stop();
  impl_->api->EndAll();
  impl_->dav->EndAll();
  return s;
}
std::string Server::Addr() const { return impl_->http->Addr(); }
// Browser and WebDAV sessions live in two registries, counted one after the other rather than at a
// single moment.
int64_t Server::Sessions() const {
  return static_cast<int64_t>(impl_->api->sessions().Len() + impl_->dav->sessions().Len());
}
std::vector<session::Info> Server::SessionList() const {
  std::vector<session::Info> all = impl_->api->sessions().List();
  for (session::Info& i : impl_->dav->sessions().List()) all.push_back(std::move(i));
  return all;
}
// WebDAV is asked only when the browser API didn't end a session with this id.
bool Server::Disconnect(const std::string& id) {
  return impl_->api->Disconnect(id) || impl_->dav->Disconnect(id);
}

}  // namespace varuzozor::web
