// The FTP or FTPS endpoint of one configured server: our FTP engine,
// configured from the entry, admitting connections through the connection
// guard, signing clients in through the sign-in door, serving each signed-in
// client the confined file system the door assembled, registering every
// control connection as a session and passing the engine's warnings into the
// activity log.
//
// Uses: base, config, vfs, session, signin, guard, ftpd engine. Thread safety:
// the engine calls the driver from its threads, concurrently for different
// clients; the Server's methods may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/status.h"
#include "config/config.h"
#include "ftpd/engine/engine.h"
#include "guard/guard.h"
#include "session/session.h"
#include "signin/signin.h"

namespace varuzozor::ftpd {

struct Options {
  config::ServerConfig Config;
  std::shared_ptr<const signin::Door> Door;  // decides every sign-in
  // The TLS context with the certificate; present for "ftps" only.
  std::optional<engine::TLSContext> TLS;
  guard::Guard* Guard = nullptr;  // admits connections; may be null
  base::Logger Log;
};

class Driver;

// The handler the engine logs through: its warnings and errors pass
// unchanged, its idle cut ("Client IDLE timeout") becomes the info event
// "idle_timeout", everything else is dropped.
std::shared_ptr<base::Handler> EngineLogHandler(std::shared_ptr<base::Handler> next);

// The reason the engine gives a client whose sign-in the door refused.
std::string_view SignInReply(signin::Outcome o);

class Server {
 public:
  // Fails with "ftps: no TLS configuration" for an FTPS entry without TLS,
  // or with the entry's passive_ports error.
  static base::Result<std::unique_ptr<Server>> New(Options opts);
  ~Server();

  base::Status Listen();
  base::Status Serve();
  base::Status Stop();
  std::string Addr() const;
  int64_t Sessions() const;
  std::vector<session::Info> SessionList() const;
  bool Disconnect(const std::string& id);

 private:
  explicit Server(std::unique_ptr<Driver> d);
  std::unique_ptr<Driver> d_;
  std::unique_ptr<engine::Server> srv_;
};

}  // namespace varuzozor::ftpd
