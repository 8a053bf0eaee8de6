#include "admin/admin.h"

namespace varuzozor::admin {

base::Result<std::unique_ptr<Server>> Server::New(Options opts) {
  HandlerOptions h;
  h.config = opts.Config;
  h.tls = opts.TLS;
  h.sign_in = opts.Auth;
  h.files = opts.Files;
  h.log = opts.Log;
  VZ_ASSIGN_OR_RETURN(std::unique_ptr<Handler> handler, NewHandler(std::move(h)));
  return std::unique_ptr<Server>(new Server(std::move(opts), std::move(handler)));
}

Server::Server(Options opts, std::unique_ptr<Handler> handler)
    : opts_(std::move(opts)), handler_(std::move(handler)) {
  http_ = std::make_unique<HttpServer>(opts_.Limits, handler_.get(), opts_.TLS, opts_.Log);
}

Server::~Server() { http_.reset(); }

base::Status Server::Listen() { return http_->Listen(opts_.Config.Addr()); }

base::Status Server::Serve() { return http_->Serve(); }

std::string Server::URL() const {
  return std::string(opts_.TLS ? "https" : "http") + "://" + http_->Addr() + "/";
}

base::Status Server::Stop() { return http_->Stop(); }

}  // namespace varuzozor::admin
