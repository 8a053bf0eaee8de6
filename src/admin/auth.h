// Who is signed in to the administration page: the session store, the
// failure counts behind the sign-in limits, the second-factor state, and the
// checks of sessions and API tokens that the request gate asks for.
//
// Owns: sessions (random ids, twelve hours, tied to the password hash they
// were made with), the failure and attempt tables per client address and per
// user name, pending second-factor secrets and the last accepted code step
// per administrator, and the dummy hash compared for unknown names.
// Uses: core (administrator and token lookups), totp, base.
// Thread safety: every operation may be called from any thread; one lock
// guards the tables. Lock order: this lock, then the Manager's (SessionOf
// looks the administrator up while holding it).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// What checkSecondFactor found.
enum class Factor { kNone = 0, kWrong = 1, kAccepted = 2 };

class Auth : public SignIn {
 public:
  // `now` replaces the wall clock in tests; the system clock when empty.
  Auth(core::Manager& mgr, base::Logger log, std::function<base::SysTime()> now = {});
  ~Auth() override;

  // Makes the dummy hash; fails only when the random source does.
  base::Status Init();

  // SignIn: the session of the request's cookie, and the bearer check.
  std::optional<Session> SessionOf(const Request& r) override;
  std::optional<TokenGrant> BearerAuth(Response& w, const Request& r) override;

  // Ends every session of this administrator (name compared case-folded).
  void DropSessions(std::string_view user);

  // When the client's address is locked out, answers 429 with Retry-After
  // and returns false.
  bool CheckRate(Response& w, const Request& r);
  // Counts one failure against the client's address.
  void Failed(const Request& r);

  // Admission of one attempt for `key` within `limit` per minute. On success
  // the returned release must run once when the attempt ends (the holder
  // does it on destruction); on refusal `wait` holds the time to wait.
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
  std::chrono::duration<double> LockedOut(const std::string& key);
  void RecordFailure(const std::string& key);

  // The second-factor check of a sign-in or a change; see Factor.
  Factor CheckSecondFactor(const std::string& user, const std::string& secret,
                           std::string_view code);

  // A new session for this administrator; empty when the random source fails.
  std::string NewSession(const std::string& user, const std::string& role,
                         const std::string& password_hash, bool main_admin,
                         const std::string& remote_key, const std::string& user_key);
  void EndSession(const Request& r);

  // Second-factor set-up: the pending secret of `user`, kept ten minutes.
  void SetPending(const std::string& user, const std::string& secret);
  // Takes the pending secret when the code is right: the secret, or an error
  // whose message the endpoint answers.
  base::Result<std::string> TakePending(const std::string& user, std::string_view code);

  // The bcrypt hash compared when no administrator has the name.
  const std::string& dummy() const { return dummy_; }
  base::SysTime Now() const;

 private:
  core::Manager& mgr_;
  const base::Logger log_;
  const std::function<base::SysTime()> now_;
  std::string dummy_;
  mutable base::Mutex mu_;
};

// The password tag of a bcrypt hash: the first 8 bytes of its SHA-256 as 16
// hex digits; empty for an empty hash.
std::string PasswordTag(std::string_view hash);

// The Retry-After value of a wait: whole seconds, rounded down, plus one.
std::string RetryAfter(std::chrono::duration<double> wait);

}  // namespace varuzozor::admin
