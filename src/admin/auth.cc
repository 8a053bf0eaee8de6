#include "admin/auth.h"

#include <algorithm>
#include <cmath>

#include "admin/json_io.h"
#include "admin/routes.h"
#include "base/digest.h"
#include "base/encoding.h"
#include "base/password.h"
#include "base/random.h"
#include "core/manager.h"
#include "totp/totp.h"

namespace varuzozor::admin {
namespace {

constexpr std::string_view kRecoveryAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Hex(const void* p, std::size_t n) {
  return base::HexEncode(std::string_view(static_cast<const char*>(p), n));
}

// The second-factor tables are keyed by the name as the account compares it.
std::string UserSlot(std::string_view user) { return base::FoldCase(user); }

void TooMany(Response& w, std::chrono::duration<double> wait, std::string_view message) {
  w.headers.Set("Retry-After", RetryAfter(wait));
  WriteError(w, 429, message);
}

}  // namespace

Auth::Auth(core::Manager& mgr, base::Logger log, std::function<base::SysTime()> now)
    : mgr_(mgr), log_(std::move(log)), now_(std::move(now)) {}
Auth::~Auth() = default;

base::Status Auth::Init() {
  unsigned char noise[16];
  VZ_RETURN_IF_ERROR(base::RandomBytes(noise, sizeof noise));
  VZ_ASSIGN_OR_RETURN(dummy_, base::BcryptHash(Hex(noise, sizeof noise)));
  return base::OkStatus();
}

base::SysTime Auth::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

// ---- Sessions

std::optional<Session> Auth::SessionOf(const Request& r) {
  std::string id = SessionCookie(r);
  if (id.empty()) return std::nullopt;
  Session s;
  {
    base::MutexLock l(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    if (Now() > it->second.expiry) {
      sessions_.erase(it);
      EndedLocked(id, "expired", Now());
      return std::nullopt;
    }
    s = it->second;
  }
  // The account is looked up outside the lock (the Manager may read its
  // file); the session must still be there afterwards to count. It takes the
  // account's role as it is now, so a demotion (also one made in the file)
  // counts from the next request, and a removed account ends it.
  std::optional<core::AdminLookup> a = mgr_.LookupAdmin(s.user);
  bool valid = a && PasswordTag(a->PasswordHash) == s.pw;
  base::MutexLock l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  if (!valid) {
    sessions_.erase(it);
    EndedLocked(id, a ? "password_changed" : "removed", Now());
    return std::nullopt;
  }
  it->second.role = a->Role;
  return it->second;
}

base::Result<std::string> Auth::NewSession(const std::string& user, const std::string& role,
                                           std::string_view password_hash) {
  unsigned char raw[32];
  VZ_RETURN_IF_ERROR(base::RandomBytes(raw, sizeof raw));
  std::string id = Hex(raw, sizeof raw);
  base::SysTime now = Now();
  base::MutexLock l(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now <= it->second.expiry) {
      ++it;
      continue;
    }
    EndedLocked(it->first, "expired", now);
    it = sessions_.erase(it);
  }
  sessions_[id] = Session{now + kSessionLife, user, role, PasswordTag(password_hash)};
  return id;
}

void Auth::EndSession(const Request& r) {
  std::string id = SessionCookie(r);
  if (id.empty()) return;
  base::MutexLock l(mu_);
  sessions_.erase(id);
}

void Auth::DropSessions(std::string_view user, std::string why) {
  const base::SysTime now = Now();
  base::MutexLock l(mu_);
  std::string folded = base::FoldCase(user);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (base::FoldCase(it->second.user) != folded) {
      ++it;
      continue;
    }
    EndedLocked(it->first, why, now);
    it = sessions_.erase(it);
  }
}

void Auth::EndedLocked(const std::string& id, std::string why, base::SysTime now) {
  // A session id is 64 random hex digits: a note is only ever found by the
  // browser that held the session.
  constexpr std::size_t kMaxNotes = 4096;
  std::erase_if(ended_, [&](const auto& kv) { return now > kv.second.till; });
  if (ended_.size() >= kMaxNotes) ended_.erase(ended_.begin());
  ended_[id] = Ended{std::move(why), now + kSessionLife};
}

std::string Auth::EndReason(const Request& r) {
  std::string id = SessionCookie(r);
  if (id.empty()) return "";
  base::MutexLock l(mu_);
  auto it = ended_.find(id);
  return it == ended_.end() ? "" : it->second.why;
}

std::size_t Auth::Sessions() {
  base::MutexLock l(mu_);
  return sessions_.size();
}

// ---- Failure counting

std::chrono::duration<double> Auth::WaitLocked(const std::string& key, int limit,
                                               base::SysTime now) {
  std::size_t failures = 0;
  base::SysTime oldest{};
  if (auto it = failures_.find(key); it != failures_.end()) {
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= kFailureWindow) times.pop_front();
    if (times.empty()) {
      failures_.erase(it);
    } else {
      failures = times.size();
      oldest = times.front();
    }
  }
  int under_way = 0;
  if (auto it = trying_.find(key); it != trying_.end()) under_way = it->second;
  if (static_cast<long>(failures) + under_way < limit) return std::chrono::duration<double>(0);
  if (failures == 0) return std::chrono::seconds(1);
  auto wait = std::chrono::duration<double>(kFailureWindow - (now - oldest));
  // A clock that stepped back must not promise a wait past the window.
  return std::clamp(wait, std::chrono::duration<double>(0),
                    std::chrono::duration<double>(kFailureWindow));
}

Auth::Admission Auth::AdmitKey(const std::string& key, int limit) {
  Admission a;
  base::MutexLock l(mu_);
  a.wait = WaitLocked(key, limit, Now());
  if (a.wait.count() > 0) return a;
  ++trying_[key];
  a.release_ = [this, key] { Release(key); };
  return a;
}

void Auth::Release(const std::string& key) {
  base::MutexLock l(mu_);
  auto it = trying_.find(key);
  if (it == trying_.end()) return;
  if (--it->second < 1) trying_.erase(it);
}

std::chrono::duration<double> Auth::LockedOut(const std::string& key) {
  base::MutexLock l(mu_);
  return WaitLocked(key, kAddressLimit, Now());
}

void Auth::RecordFailure(const std::string& key) {
  base::SysTime now = Now();
  base::MutexLock l(mu_);
  failures_[key].push_back(now);
  if (failures_.size() <= kSweepAbove) return;
  std::erase_if(failures_, [&](const auto& kv) {
    return kv.second.empty() || now - kv.second.back() >= kFailureWindow;
  });
}

void Auth::ClearFailures(const std::string& key) {
  base::MutexLock l(mu_);
  failures_.erase(key);
}

std::size_t Auth::FailureKeys() {
  base::MutexLock l(mu_);
  return failures_.size();
}

bool Auth::CheckRate(Response& w, const Request& r) {
  auto wait = LockedOut(RemoteHost(r.remote));
  if (wait.count() <= 0) return true;
  TooMany(w, wait, "too many wrong passwords or codes; try again in a minute");
  return false;
}

void Auth::Failed(const Request& r) { RecordFailure(RemoteHost(r.remote)); }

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

// ---- Second factor

Factor Auth::CheckSecondFactor(const std::string& user, const std::string& secret,
                               std::string_view input) {
  std::string_view typed = Trim(input);
  if (typed.empty()) return Factor::kNone;
  std::string digits;
  for (char c : typed) {
    if (c != ' ') digits.push_back(c);
  }
  if (digits.size() == 6 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    base::MutexLock l(mu_);
    uint64_t& last = last_step_[UserSlot(user)];
    totp::Verdict v = totp::Verify(secret, digits, Now(), last);
    if (!v.ok) return Factor::kWrong;
    last = v.step;
    return Factor::kAccepted;
  }
  base::Result<bool> spent = mgr_.UseRecoveryCode(user, RecoveryHash(typed));
  if (!spent.ok()) {
    log_.Error("mfa_recovery_code_failed", {{"user", user}, {"error", spent.status().message()}});
    return Factor::kWrong;
  }
  if (!*spent) return Factor::kWrong;
  std::optional<core::AdminLookup> a = mgr_.LookupAdmin(user);
  log_.Warn("mfa_recovery_code_used",
            {{"user", user}, {"left", static_cast<int64_t>(a ? a->RecoveryCodesLeft : 0)}});
  return Factor::kAccepted;
}

void Auth::SetPending(const std::string& user, const std::string& secret) {
  base::SysTime till = Now() + kPendingLife;
  base::MutexLock l(mu_);
  pending_[UserSlot(user)] = PendingSecret{secret, till};
}

Pending Auth::TakePending(const std::string& user, std::string_view code, std::string* secret) {
  base::SysTime now = Now();
  std::string slot = UserSlot(user);
  base::MutexLock l(mu_);
  auto it = pending_.find(slot);
  if (it == pending_.end() || now > it->second.till) return Pending::kExpired;
  uint64_t& last = last_step_[slot];
  totp::Verdict v = totp::Verify(it->second.secret, code, now, last);
  if (!v.ok) return Pending::kWrong;
  last = v.step;
  *secret = std::move(it->second.secret);
  pending_.erase(it);
  return Pending::kAccepted;
}

// ---- API tokens

std::optional<TokenGrant> Auth::BearerAuth(Response& w, const Request& r) {
  std::string remote = RemoteHost(r.remote);
  if (auto wait = LockedOut(remote); wait.count() > 0) {
    TooMany(w, wait, "too many wrong tokens or passwords; try again in a minute");
    return std::nullopt;
  }
  std::optional<core::TokenInfo> token;
  if (std::optional<std::string> text = BearerToken(r.headers.Get("Authorization"))) {
    if (!text->empty()) token = mgr_.LookupToken(*text);
  }
  if (!token) {
    RecordFailure(remote);
    log_.Warn("api_token_failed", {{"remote", remote}, {"path", r.path}});
    w.headers.Set("WWW-Authenticate", "Bearer realm=\"tarnwick\"");
    WriteError(w, 401, "invalid API token");
    return std::nullopt;
  }
  const Route* route = FindRoute(r.pattern);
  if (route == nullptr || !TokenRoute(r.pattern)) {
    WriteError(w, 403, "this endpoint needs the signed-in administrator, not an API token");
    return std::nullopt;
  }
  bool central_route = route->tokens == TokenScopes::kCentral;
  bool central_scope = token->Scope == core::kScopeCentral;
  if (central_route && !central_scope) {
    WriteError(w, 403, "only an API token of the central scope may fetch the shared settings");
    return std::nullopt;
  }
  if (central_scope && !central_route) {
    WriteError(w, 403, "this API token can only fetch the shared settings");
    return std::nullopt;
  }
  // A token that may only read may only GET (not even HEAD).
  bool read = route->tokens == TokenScopes::kReadFull && r.method == "GET";
  if (token->Scope != core::kScopeFull && !central_scope && !read) {
    WriteError(w, 403, "this API token is read-only");
    return std::nullopt;
  }
  mgr_.TouchToken(token->ID);
  log_.Info("api_token_used", {{"token", token->Label},
                               {"id", token->ID},
                               {"method", r.method},
                               {"path", r.path},
                               {"remote", remote}});
  return TokenGrant{token->Label, token->Scope};
}

// ---- Free functions

std::string PasswordTag(std::string_view hash) {
  if (hash.empty()) return "";
  base::Sha256Digest d = base::Sha256(hash);
  return Hex(d.data(), 8);
}

std::string RetryAfter(std::chrono::duration<double> wait) {
  double s = std::floor(std::max(0.0, wait.count()));
  return std::to_string(static_cast<long long>(s) + 1);
}

std::string UserKey(std::string_view name) { return "user:" + base::FoldCase(Trim(name)); }

std::string SessionCookie(const Request& r) {
  for (std::string_view header : r.headers.Values("Cookie")) {
    while (!header.empty()) {
      std::size_t semi = header.find(';');
      std::string_view pair = Trim(header.substr(0, semi));
      header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || Trim(pair.substr(0, eq)) != kSessionCookie) continue;
      std::string_view value = Trim(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return "";
}

std::string SessionCookieHeader(std::string_view id, bool secure) {
  std::string c = std::string(kSessionCookie) + "=" + std::string(id) + "; Path=/; Max-Age=";
  c += id.empty()
           ? "0"
           : std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSessionLife).count());
  c += "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Strict";
  return c;
}

base::Result<std::vector<std::string>> NewRecoveryCodes() {
  std::vector<std::string> codes;
  for (int i = 0; i < kRecoveryCodes; ++i) {
    unsigned char raw[10];
    VZ_RETURN_IF_ERROR(base::RandomBytes(raw, sizeof raw));
    std::string code;
    for (std::size_t j = 0; j < sizeof raw; ++j) {
      if (j == 5) code.push_back('-');
      code.push_back(kRecoveryAlphabet[raw[j] % kRecoveryAlphabet.size()]);
    }
    codes.push_back(std::move(code));
  }
  return codes;
}

std::string RecoveryHash(std::string_view typed) {
  std::string norm;
  for (char c : typed) {
    if (Space(c) || c == '-') continue;
    norm.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return base::Sha256Hex(norm);
}

std::optional<std::string> BearerToken(std::string_view header) {
  std::size_t blank = header.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  if (!base::EqualFoldAscii(header.substr(0, blank), "Bearer")) return std::nullopt;
  return std::string(Trim(header.substr(blank + 1)));
}

}  // namespace varuzozor::admin
