// API tokens: made with a random secret shown once, stored only as the
// SHA-256 hash of that secret, and looked up by comparing every stored hash
// in constant time.
#include <cstring>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/random.h"
#include "core/manager.h"

namespace varuzozor::core {

namespace {

constexpr auto kTouchEvery = std::chrono::seconds(60);

std::string Trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string FormatTime(const base::Timestamp& t) { return base::FormatRFC3339Nano(t); }

}  // namespace

std::string HashToken(std::string_view token) { return base::Sha256Hex(token); }

TokenInfo InfoOf(const config::TokenConfig& t) {
  return TokenInfo{t.id, t.label, t.scope, t.created, t.last_used};
}

boost::json::object ToJson(const TokenInfo& info) {
  boost::json::object o;
  o["id"] = info.ID;
  o["label"] = info.Label;
  o["scope"] = info.Scope;
  o["created"] = FormatTime(info.Created);
  if (info.LastUsed) o["last_used"] = FormatTime(*info.LastUsed);
  return o;
}

base::Result<NewTokenResult> NewToken(std::string_view label, std::string_view scope) {
  std::string trimmed = Trim(label);
  if (std::string why = config::ValidTokenLabel(trimmed); !why.empty()) {
    return InvalidConfig(base::Error(why));
  }
  if (scope != kScopeRead && scope != kScopeFull && scope != kScopeCentral) {
    return InvalidConfig(base::Error("scope must be \"read\", \"full\" or \"central\""));
  }
  unsigned char secret[32], id[4];
  VZ_RETURN_IF_ERROR(base::RandomBytes(secret, sizeof secret));
  VZ_RETURN_IF_ERROR(base::RandomBytes(id, sizeof id));
  NewTokenResult r;
  r.token = "qlt_" + base::HexEncode(std::string_view(reinterpret_cast<char*>(secret), 32));
  r.stored.id = base::HexEncode(std::string_view(reinterpret_cast<char*>(id), 4));
  r.stored.label = std::move(trimmed);
  r.stored.hash = HashToken(r.token);
  r.stored.scope = std::string(scope);
  r.stored.created = base::LocalTimestamp(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  return r;
}

void Manager::SetStored(config::Config cfg) {
  cfg_ = std::move(cfg);
  IndexTokens();
}

void Manager::IndexTokens() {
  token_digests_.clear();
  token_digests_.reserve(cfg_.tokens.size());
  for (const config::TokenConfig& t : cfg_.tokens) {
    TokenDigest d;
    if (auto raw = base::HexDecode(t.hash); raw && raw->size() == 32) {
      std::memcpy(d.words.data(), raw->data(), 32);
      d.valid = true;
    }
    token_digests_.push_back(d);
  }
}

base::SysTime Manager::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

std::vector<TokenInfo> Manager::ListTokens() {
  base::MutexLock l(mu_);
  SyncSecrets();
  std::vector<TokenInfo> out;
  out.reserve(cfg_.tokens.size());
  for (const config::TokenConfig& t : cfg_.tokens) out.push_back(InfoOf(t));
  return out;
}

base::Result<std::pair<std::string, TokenInfo>> Manager::CreateToken(std::string_view label,
                                                                     std::string_view scope) {
  VZ_ASSIGN_OR_RETURN(NewTokenResult made, NewToken(label, scope));
  made.stored.created = base::LocalTimestamp(std::chrono::floor<std::chrono::seconds>(Now()));
  base::MutexLock l(mu_);
  CatchUp();
  config::Config copy = cfg_;
  copy.tokens.push_back(made.stored);
  if (base::Status s = copy.Validate(); !s.ok()) return InvalidConfig(s);
  VZ_RETURN_IF_ERROR(SaveLocked(copy));
  SetStored(std::move(copy));
  log_.Info("api_token_created",
            {{"token", made.stored.label}, {"id", made.stored.id}, {"scope", made.stored.scope}});
  return std::pair{std::move(made.token), InfoOf(made.stored)};
}

base::Result<bool> Manager::RevokeToken(std::string_view id) {
  base::MutexLock l(mu_);
  CatchUp();
  auto it = std::find_if(cfg_.tokens.begin(), cfg_.tokens.end(),
                         [&](const config::TokenConfig& t) { return t.id == id; });
  if (it == cfg_.tokens.end()) return false;
  std::string label = it->label;
  config::Config copy = cfg_;
  copy.tokens.erase(copy.tokens.begin() + (it - cfg_.tokens.begin()));
  VZ_RETURN_IF_ERROR(SaveLocked(copy));
  SetStored(std::move(copy));
  log_.Info("api_token_revoked", {{"token", label}, {"id", id}});
  return true;
}

std::optional<TokenInfo> Manager::LookupToken(std::string_view token) {
  base::Sha256Digest raw = base::Sha256(token);
  std::array<uint64_t, 4> want;
  std::memcpy(want.data(), raw.data(), 32);
  base::MutexLock l(mu_);
  SyncSecrets();
  // Every stored hash is compared whole, without branching on the bytes and
  // without stopping at a match; the last match wins.
  uint64_t found = 0;
  uint64_t index = 0;
  for (std::size_t i = 0; i < token_digests_.size(); ++i) {
    const TokenDigest& d = token_digests_[i];
    uint64_t diff = (d.words[0] ^ want[0]) | (d.words[1] ^ want[1]) | (d.words[2] ^ want[2]) |
                    (d.words[3] ^ want[3]);
    uint64_t eq = ((diff | (0 - diff)) >> 63) ^ 1;  // 1 when diff == 0
    uint64_t mask = (0 - eq) & (0 - static_cast<uint64_t>(d.valid));
    index = (index & ~mask) | (i & mask);
    found |= mask & 1;
  }
  if (!found) return std::nullopt;
  return InfoOf(cfg_.tokens[index]);
}

void Manager::TouchToken(std::string_view id) {
  base::MutexLock l(mu_);
  CatchUp();
  base::SysTime now = std::chrono::floor<std::chrono::seconds>(Now());
  auto it = std::find_if(cfg_.tokens.begin(), cfg_.tokens.end(),
                         [&](const config::TokenConfig& t) { return t.id == id; });
  if (it == cfg_.tokens.end()) return;
  if (it->last_used && now - it->last_used->time < kTouchEvery) return;
  it->last_used = base::LocalTimestamp(now);
  if (base::Status s = SaveLocked(cfg_); !s.ok()) {
    // The new time stays in memory; the request that used the token goes on.
    log_.Warn("api_token_save_failed", {{"error", s.message()}});
  }
}

}  // namespace varuzozor::core
