// The "web" server entry: files in the browser for every account, and links
// that accounts hand out.
//
// Owns: one configured web entry: its HTTP server (http_server.h), the TLS
// certificate it serves (the data folder's or the entry's own pair, taken
// anew when the files change), the routes and browser sessions (api.h), the
// session registry that lists them, and the table of links (shares.h, in
// "shares.json" of the data folder). Every sign-in goes through the door,
// every file operation through the account's confined FS.
// Uses: base, config, keys, guard, signin, session, vfs. Thread safety: the
// methods may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/status.h"
#include "config/config.h"
#include "guard/guard.h"
#include "session/session.h"
#include "signin/signin.h"

namespace varuzozor::web {

struct Options {
  config::ServerConfig Config;
  std::shared_ptr<const signin::Door> Door;
  guard::Guard* Guard = nullptr;
  base::Logger Log;
  std::string DataDir;  // the certificate and shares.json
  // Stores an account's new password; unset: POST /api/password is refused.
  std::function<base::Status(const std::string& user, const std::string& password)> SetPassword;
};

// Whether the entry is served over HTTPS: always, but on a loopback address
// only when it names a certificate of its own or asks for TLS.
bool UsesTls(const config::ServerConfig& entry);

class Server {
 public:
  // Loads the links and the certificate; fails with the reason.
  static base::Result<std::unique_ptr<Server>> New(Options opts);
  ~Server();

  base::Status Listen();
  base::Status Serve();
  base::Status Stop();
  std::string Addr() const;
  int64_t Sessions() const;
  std::vector<session::Info> SessionList() const;
  bool Disconnect(const std::string& id);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varuzozor::web
