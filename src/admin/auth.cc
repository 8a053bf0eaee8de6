#include "admin/auth.h"

#include "admin/json_io.h"
#include "core/manager.h"

namespace varuzozor::admin {

// Sign-in is not built yet: nobody has a session and every token is refused.

Auth::Auth(core::Manager& mgr, base::Logger log, std::function<base::SysTime()> now)
    : mgr_(mgr), log_(std::move(log)), now_(std::move(now)) {}
Auth::~Auth() = default;

base::Status Auth::Init() { return {}; }

std::optional<Session> Auth::SessionOf(const Request&) { return std::nullopt; }

std::optional<TokenGrant> Auth::BearerAuth(Response& w, const Request&) {
  w.headers.Set("WWW-Authenticate", "Bearer realm=\"tarnwick\"");
  WriteError(w, 401, "invalid API token");
  return std::nullopt;
}

void Auth::DropSessions(std::string_view) {}
bool Auth::CheckRate(Response&, const Request&) { return true; }
void Auth::Failed(const Request&) {}

Auth::Admission::Admission(Admission&& o) noexcept
    : wait(o.wait), release_(std::exchange(o.release_, nullptr)) {}
Auth::Admission& Auth::Admission::operator=(Admission&& o) noexcept {
  if (this != &o) {
    if (release_) release_();
    wait = o.wait;
    release_ = std::exchange(o.release_, nullptr);
  }
  return *this;
}
Auth::Admission::~Admission() {
  if (release_) release_();
}

Auth::Admission Auth::AdmitKey(const std::string&, int) { return {}; }
std::chrono::duration<double> Auth::LockedOut(const std::string&) { return {}; }
void Auth::RecordFailure(const std::string&) {}
Factor Auth::CheckSecondFactor(const std::string&, const std::string&, std::string_view) {
  return Factor::kWrong;
}
std::string Auth::NewSession(const std::string&, const std::string&, const std::string&, bool,
                             const std::string&, const std::string&) {
  return "";
}
void Auth::EndSession(const Request&) {}
void Auth::SetPending(const std::string&, const std::string&) {}
base::Result<std::string> Auth::TakePending(const std::string&, std::string_view) {
  return base::Error("start the setup again: the secret has expired");
}
base::SysTime Auth::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

std::string PasswordTag(std::string_view) { return ""; }
std::string RetryAfter(std::chrono::duration<double>) { return "1"; }

}  // namespace varuzozor::admin
