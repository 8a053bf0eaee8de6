// Who is signed in to the administration page: the session store, the
// failure counts behind the sign-in limits, the second-factor state, and the
// checks of sessions and API tokens that the request gate asks for.
//
// Owns: sessions (random ids, twelve hours, tied to the password hash they
// were made with, each request judged by the account's current role), the
// failure and attempt tables per client address and per
// user name, pending second-factor secrets and the last accepted code step
// per administrator, and the dummy hash compared for unknown names.
// Uses: core (administrator and token lookups), totp, base.
// Thread safety: every operation may be called from any thread; one lock
// guards the tables. No Manager call and no bcrypt runs while it is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "admin/gate.h"
#include "admin/http.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/timefmt.h"

namespace varuzozor::core {
class Manager;
}

namespace varuzozor::admin {

inline constexpr std::string_view kSessionCookie = "quellane_session";
// A session ends this long after sign-in, however much it is used.
inline constexpr std::chrono::hours kSessionLife{12};
// Failures count against a key for this long.
inline constexpr std::chrono::seconds kFailureWindow{60};
// Failures per minute (plus attempts under way) that lock a client address,
// and a user name.
inline constexpr int kAddressLimit = 5;
inline constexpr int kUserLimit = 20;
// Above this many keys the failure table drops the keys that no longer count.
inline constexpr std::size_t kSweepAbove = 4096;
// A second-factor secret being set up is kept this long.
inline constexpr std::chrono::minutes kPendingLife{10};
inline constexpr int kRecoveryCodes = 8;

// What CheckSecondFactor found.
enum class Factor { kNone = 0, kWrong = 1, kAccepted = 2 };

// What TakePending found.
enum class Pending { kExpired, kWrong, kAccepted };

class Auth : public SignIn {
 public:
  // `now` replaces the wall clock in tests; the system clock when empty.
  Auth(core::Manager& mgr, base::Logger log, std::function<base::SysTime()> now = {});
  ~Auth() override;

  // Makes the dummy hash; fails only when the random source does.
  base::Status Init();

  // SignIn: the session of the request's cookie, carrying the account's role
  // as the Manager has it now (caught up with the file); and the bearer check.
  std::optional<Session> SessionOf(const Request& r) override;
  std::optional<TokenGrant> BearerAuth(Response& w, const Request& r) override;
  std::string EndReason(const Request& r) override VZ_EXCLUDES(mu_);

  // Ends every session of this administrator (name compared case-folded);
  // `why` is what EndReason then gives for them.
  void DropSessions(std::string_view user, std::string why) VZ_EXCLUDES(mu_);

  // When the client's address is locked out, answers 429 with Retry-After
  // and returns false.
  bool CheckRate(Response& w, const Request& r);
  // Counts one failure against the client's address.
  void Failed(const Request& r);

  // Admission of one attempt for `key` within `limit` per minute. On success
  // the holder releases the attempt when it is destroyed; on refusal `wait`
  // holds the time to wait.
  class Admission {
   public:
    Admission() = default;
    Admission(Admission&& o) noexcept;
    Admission& operator=(Admission&& o) noexcept;
    ~Admission();
    bool ok() const { return release_ != nullptr; }
    std::chrono::duration<double> wait{};

   private:
    friend class Auth;
    std::function<void()> release_;
  };
  Admission AdmitKey(const std::string& key, int limit);
  // The wait of `key` at the address limit, reserving nothing; zero when open.
  std::chrono::duration<double> LockedOut(const std::string& key);
  void RecordFailure(const std::string& key);
  // Forgets the failures of `key` (after a good sign-in).
  void ClearFailures(const std::string& key);

  // The second-factor check of a sign-in or a change. A one-time code is
  // checked and its step noted under one holding of the lock, so the same
  // code never passes twice; anything else is tried as a recovery code.
  Factor CheckSecondFactor(const std::string& user, const std::string& secret,
                           std::string_view code);

  // Stores a new session for this administrator and returns its id; fails
  // when the random source does. Sweeps expired sessions.
  base::Result<std::string> NewSession(const std::string& user, const std::string& role,
                                       std::string_view password_hash);
  // Removes the session the request's cookie names, if any.
  void EndSession(const Request& r);

  // Second-factor set-up: the pending secret of `user`, kept ten minutes.
  void SetPending(const std::string& user, const std::string& secret);
  // Checks `code` against the pending secret of `user`; when it is right the
  // secret moves to `secret` and is no longer pending.
  Pending TakePending(const std::string& user, std::string_view code, std::string* secret);

  // The bcrypt hash compared when no administrator has the name.
  const std::string& dummy() const { return dummy_; }
  base::SysTime Now() const;

  // For tests: how many keys the failure table holds, and how many sessions.
  std::size_t FailureKeys();
  std::size_t Sessions();

 private:
  struct PendingSecret {
    std::string secret;
    base::SysTime till;
  };

  // Drops failures older than the window; the wait when failures plus
  // attempts under way reach `limit`, else zero.
  std::chrono::duration<double> WaitLocked(const std::string& key, int limit, base::SysTime now)
      VZ_REQUIRES(mu_);
  void Release(const std::string& key);

  core::Manager& mgr_;
  const base::Logger log_;
  const std::function<base::SysTime()> now_;
  std::string dummy_;

  // Notes why session `id` ended, kept as long as the session could have
  // lived; older notes are swept and their number is bounded.
  void EndedLocked(const std::string& id, std::string why, base::SysTime now) VZ_REQUIRES(mu_);

  struct Ended {
    std::string why;
    base::SysTime till;
  };

  base::Mutex mu_;
  std::map<std::string, Session> sessions_ VZ_GUARDED_BY(mu_);
  std::map<std::string, Ended> ended_ VZ_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::deque<base::SysTime>> failures_ VZ_GUARDED_BY(mu_);
  std::unordered_map<std::string, int> trying_ VZ_GUARDED_BY(mu_);
  // Keyed by the case-folded user name ("" for the main administrator).
  std::map<std::string, PendingSecret> pending_ VZ_GUARDED_BY(mu_);
  std::map<std::string, uint64_t> last_step_ VZ_GUARDED_BY(mu_);
};

// The password tag of a bcrypt hash: the first 8 bytes of its SHA-256 as 16
// hex digits; empty for an empty hash.
std::string PasswordTag(std::string_view hash);

// The Retry-After value of a wait: whole seconds, rounded down, plus one.
std::string RetryAfter(std::chrono::duration<double> wait);

// The rate-limit key of a user name: "user:" and the trimmed, lower-cased name.
std::string UserKey(std::string_view name);

// The value of the request's first session cookie; empty when none.
std::string SessionCookie(const Request& r);
// The Set-Cookie value that carries a session id; an empty id expires it.
std::string SessionCookieHeader(std::string_view id, bool secure);

// Recovery codes: eight of "xxxxx-xxxxx" from an alphabet without look-alike
// characters, and the hash under which one is stored.
base::Result<std::vector<std::string>> NewRecoveryCodes();
std::string RecoveryHash(std::string_view typed);

// The token of an Authorization value "Bearer <token>" (scheme in any case,
// blanks around the token ignored); nullopt for another form.
std::optional<std::string> BearerToken(std::string_view header);

}  // namespace varuzozor::admin
