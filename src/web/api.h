// The web entry's routes: the gate every request passes, the browser
// sessions of signed-in accounts, the file API and the share links.
//
// Owns: the route table (one Start that every request goes through), the
// request checks (the cookie, Sec-Fetch-Site/Origin on every request that
// changes something, the JSON body type), the table of browser sessions
// (a random cookie value, kept only as its SHA-256, bound to one account's
// confined FS and one entry of the session registry), the unlocked links of
// visitors, and the mapping of paths under a link onto the account's home.
// Every file operation goes to the FS the sign-in door built; nothing here
// decides a right, a limit or an account.
// Uses: base, signin, session, vfs, guard, web/http, web/files, web/shares.
// Thread safety: Start and Answer run on the I/O threads, for different
// requests at once; the tables have a lock each, never held across file I/O,
// a sign-in, a password comparison or logging.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/log.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "guard/guard.h"
#include "session/session.h"
#include "signin/signin.h"
#include "vfs/vfs.h"
#include "web/dav.h"
#include "web/http.h"
#include "web/shares.h"

namespace varuzozor::web {

inline constexpr char kCookie[] = "tarnwick_web";
inline constexpr char kShareCookie[] = "tarnwick_link";
inline constexpr std::chrono::hours kSessionLife{12};
// Browser sessions one account may hold (the oldest ends for a new one),
// and in all (a new sign-in is refused past it).
inline constexpr std::size_t kSessionsPerAccount = 32;
inline constexpr std::size_t kMaxSessions = 4096;
// Unlocked links held for visitors, in all (the oldest is forgotten).
inline constexpr std::size_t kMaxUnlocks = 4096;

// A page file served at a fixed path.
struct Asset {
  std::string type;  // Content-Type
  std::string body;
};

struct ApiOptions {
  std::shared_ptr<const signin::Door> door;
  guard::Guard* guard = nullptr;
  base::Logger log;  // with proto "web"
  Shares* shares = nullptr;
  // The page and its files by path ("/index.html", "/files.js", ...).
  std::unordered_map<std::string, Asset> assets;
  std::function<base::SysTime()> now;  // the wall clock (tests)
  // Stores an account's new password; unset: passwords can't be changed here.
  std::function<base::Status(const std::string& user, const std::string& password)> set_password;
  // Serves /dav/; unset: those paths are unknown.
  Dav* dav = nullptr;
};

class Api final : public Handler {
 public:
  explicit Api(ApiOptions opts);
  ~Api() override;

  Plan Start(Request& r) override;
  Response Answer(Request& r) override;
  Response Refuse(int status, std::string_view message) override;

  session::Registry& sessions() { return registry_; }
  // Ends the browser session behind a registry entry.
  bool Disconnect(const std::string& id);
  // Ends every browser session.
  void EndAll();

  struct Web;   // one signed-in browser
  struct Link;  // one link being used

 private:
  Plan Route(Request& r);
  Response Json(Request& r);
  Response SignIn(Request& r);
  Response ChangePassword(Request& r, const Web& w);
  Response Me(const Web& w) const;
  Plan FileApi(Request& r, const std::shared_ptr<Web>& w, std::string_view sub);
  Response CreateShare(Request& r, const Web& w);
  Plan ShareApi(Request& r, std::string_view id, std::string_view sub);
  Response Unlock(Request& r, const Share& sh);
  // The session the cookie names, still valid; null otherwise.
  std::shared_ptr<Web> SessionOf(const Request& r);
  void End(const std::string& key);
  // The FS of a link's account (kept for a while between requests).
  std::shared_ptr<vfs::FS> LinkFS(const Share& sh, const Request& r);
  bool Unlocked(const Request& r, const Share& sh);
  base::SysTime Now() const;

  const ApiOptions opts_;
  session::Registry registry_;

  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Web>> webs_ VZ_GUARDED_BY(mu_);
  struct UnlockEntry {
    std::string share;  // hash
    base::SysTime until;
  };
  std::unordered_map<std::string, UnlockEntry> unlocks_ VZ_GUARDED_BY(mu_);
  struct LinkHome {
    std::shared_ptr<vfs::FS> fs;
    std::chrono::steady_clock::time_point until;
  };
  std::unordered_map<std::string, LinkHome> link_fs_ VZ_GUARDED_BY(mu_);
};

}  // namespace varuzozor::web
