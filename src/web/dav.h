// WebDAV at /dav/ of the web entry: an account's home as a network drive.
//
// Owns: HTTP Basic sign-in for WebDAV clients (through the door; a password
// that passed is remembered for a few minutes as a keyed hash in memory, so
// the many requests of one client cost one bcrypt comparison), one registry
// session per client while it keeps sending requests, and the methods
// OPTIONS, PROPFIND, GET, HEAD, PUT, DELETE, MKCOL, COPY and MOVE on the
// account's confined FS. Every path is decoded once by the caller and
// resolved by the FS; rights, limits and quotas are the FS's.
// Uses: base, signin, session, vfs, web/http, web/files, web/dav_xml.
// Thread safety: Start and Answer run on the I/O threads for different
// requests at once; the client table has its own lock, never held across a
// sign-in, file I/O or logging.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/log.h"
#include "base/mutex.h"
#include "guard/guard.h"
#include "session/session.h"
#include "signin/signin.h"
#include "vfs/vfs.h"
#include "web/http.h"

namespace varuzozor::web {

inline constexpr char kDavPrefix[] = "/dav";
// How long a password that passed is taken without another comparison.
inline constexpr std::chrono::minutes kDavRemember{5};
// A client that sent nothing for this long is signed out.
inline constexpr std::chrono::minutes kDavIdle{3};
// Clients held at once; past it the idlest is signed out.
inline constexpr std::size_t kDavMaxClients = 1024;

class Dav {
 public:
  struct Options {
    std::shared_ptr<const signin::Door> door;
    guard::Guard* guard = nullptr;  // a blocked address is not served from memory
    base::Logger log;               // with proto "webdav"
  };
  explicit Dav(Options opts);
  ~Dav();

  // Whether a decoded path is served here.
  static bool Serves(std::string_view path);
  // Decides a request to a path under /dav.
  Plan Start(Request& r);
  // Answers a request whose body was read (PROPFIND).
  Response Answer(Request& r);

  // The registry after clients idle past kDavIdle were signed out (they
  // are also swept at each request).
  session::Registry& sessions() {
    Sweep();
    return registry_;
  }
  bool Disconnect(const std::string& id) { return registry_.Disconnect(id); }
  void EndAll();

  struct Client;

 private:
  // The signed-in client of a request, or the refusal in `out`.
  std::shared_ptr<Client> SignIn(const Request& r, Response& out);
  void End(const std::string& key);
  void Sweep();

  const Options opts_;
  std::array<unsigned char, 32> key_{};  // this process's key for remembered passwords
  session::Registry registry_;
  base::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Client>> clients_ VZ_GUARDED_BY(mu_);
};

}  // namespace varuzozor::web
