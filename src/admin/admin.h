// The administration page: one HTTP or HTTPS server answering the JSON API
// under /api/ and serving the browser console at /.
//
// Owns: the Server (New, Listen, Serve, URL, Stop) around the API handler
// (handler.h) and the HTTP server (http_server.h).
// Uses: config, logbuf, core (the Manager, borrowed), base; see the module's
// other headers for the parts.
// Thread safety: Serve runs on the caller's thread until Stop, which may be
// called from any other thread.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "admin/api.h"
#include "admin/auth.h"
#include "admin/gate.h"
#include "admin/handler.h"
#include "admin/http_server.h"
#include "admin/static_files.h"
#include "base/log.h"
#include "base/status.h"
#include "config/config.h"

struct ssl_ctx_st;

namespace varuzozor::core {
class Manager;
}
namespace varuzozor::logbuf {
class Buffer;
}

namespace varuzozor::admin {

struct Options {
  config::AdminConfig Config;        // the admin section
  core::Manager* Manager = nullptr;  // borrowed; must outlive the Server
  std::shared_ptr<logbuf::Buffer> Logs;
  // Present: the page speaks HTTPS with this context.
  std::shared_ptr<ssl_ctx_st> TLS;
  base::Logger Log;

  // Judges sessions and API tokens. Null: with a Manager, the page's own
  // sign-in (Auth) and every endpoint; without one, nobody is signed in and
  // only GET /api/app answers.
  std::shared_ptr<SignIn> Auth;
  // The time and size limits of the HTTP server.
  HttpLimits Limits;
  // The console's files.
  std::span<const StaticFile> Files = ConsoleFiles();
};

class Server {
 public:
  // Builds the handler (see NewHandler) and the HTTP server; opens nothing.
  static base::Result<std::unique_ptr<Server>> New(Options opts);
  ~Server();

  // Opens the listener on the admin section's address.
  base::Status Listen();
  // Serves until Stop; OK when ended by Stop.
  base::Status Serve();
  // "http://127.0.0.1:8080/" or "https://...": the listener's actual address.
  std::string URL() const;
  // Stops accepting, lets requests under way finish and gives up after 3
  // seconds with an error.
  base::Status Stop();
  // Connections open now.
  std::size_t Connections() const { return http_->Connections(); }
  // Bytes of request bodies being read now, as the budget counts them.
  std::size_t BodyBytesInFlight() const { return http_->BodyBytesInFlight(); }

  // The API handler, where endpoints are installed before Serve.
  Handler& handler() { return *handler_; }

 private:
  Server(Options opts, std::shared_ptr<admin::Auth> auth, Api api,
         std::unique_ptr<Handler> handler);

  Options opts_;
  std::shared_ptr<admin::Auth> auth_;  // the page's own sign-in; null when Options.Auth was given
  Api api_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace varuzozor::admin
