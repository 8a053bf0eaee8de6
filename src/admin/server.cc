#include "admin/admin.h"

namespace varuzozor::admin {

base::Result<std::unique_ptr<Server>> Server::New(Options opts) {
  std::shared_ptr<admin::Auth> auth;
  if (opts.Manager != nullptr && !opts.Auth) {
    auth = std::make_shared<admin::Auth>(*opts.Manager, opts.Log);
    VZ_RETURN_IF_ERROR(auth->Init());
  }
  HandlerOptions h;
  h.config = opts.Config;
  h.tls = opts.TLS;
  h.sign_in = auth ? auth : opts.Auth;
  h.files = opts.Files;
  h.log = opts.Log;
  VZ_ASSIGN_OR_RETURN(std::unique_ptr<Handler> handler, NewHandler(std::move(h)));
  Api api;
  api.mgr = opts.Manager;
  api.logs = opts.Logs;
  api.auth = auth.get();
  api.log = opts.Log;
  api.secure = handler->secure();
  api.fingerprint = handler->fingerprint();
  bool endpoints = api.mgr != nullptr && auth != nullptr;
  std::unique_ptr<Server> server(
      new Server(std::move(opts), std::move(auth), std::move(api), std::move(handler)));
  // A route without its endpoint, or an endpoint under a name the table does
  // not have, is a slip that would answer 501 or leave a route ungated:
  // refuse to start instead.
  if (endpoints) VZ_RETURN_IF_ERROR(server->handler_->CheckRoutes());
  return server;
}

Server::Server(Options opts, std::shared_ptr<admin::Auth> auth, Api api,
               std::unique_ptr<Handler> handler)
    : opts_(std::move(opts)),
      auth_(std::move(auth)),
      api_(std::move(api)),
      handler_(std::move(handler)) {
  if (api_.mgr != nullptr && auth_ != nullptr) InstallAll(*handler_, api_);
  http_ = std::make_unique<HttpServer>(opts_.Limits, handler_.get(), opts_.TLS, opts_.Log,
                                       opts_.Config.hosts);
}

Server::~Server() { http_.reset(); }

base::Status Server::Listen() { return http_->Listen(opts_.Config.Addr()); }

base::Status Server::Serve() { return http_->Serve(); }

std::string Server::URL() const {
  return std::string(opts_.TLS ? "https" : "http") + "://" + http_->Addr() + "/";
}

base::Status Server::Stop() { return http_->Stop(); }

}  // namespace varuzozor::admin
