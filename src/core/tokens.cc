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

// The token `id` when a use at `now` changes its last_used; null otherwise.
config::TokenConfig* TouchDue(std::vector<config::TokenConfig>& tokens, std::string_view id,
                              base::SysTime now) {
  auto it = std::find_if(tokens.begin(), tokens.end(),
                         [&](const config::TokenConfig& t) { return t.id == id; });
  if (it == tokens.end()) return nullptr;
  if (it->last_used && now - it->last_used->time < kTouchEvery) return nullptr;
  return &*it;
}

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
  for (auto& w : token_words_) w.assign(cfg_.tokens.size(), 0);
  token_valid_.assign(cfg_.tokens.size(), 0);
  for (std::size_t i = 0; i < cfg_.tokens.size(); ++i) {
    auto raw = base::HexDecode(cfg_.tokens[i].hash);
    if (!raw || raw->size() != 32) continue;
    for (std::size_t k = 0; k < 4; ++k) std::memcpy(&token_words_[k][i], raw->data() + 8 * k, 8);
    token_valid_[i] = ~uint64_t{0};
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
  const std::size_t n = token_valid_.size();
  const uint64_t* w0 = token_words_[0].data();
  const uint64_t* w1 = token_words_[1].data();
  const uint64_t* w2 = token_words_[2].data();
  const uint64_t* w3 = token_words_[3].data();
  const uint64_t* valid = token_valid_.data();
  uint64_t best = 0;  // 1 + the position of the last match; 0 for none
  for (std::size_t i = 0; i < n; ++i) {
    uint64_t diff = (w0[i] ^ want[0]) | (w1[i] ^ want[1]) | (w2[i] ^ want[2]) | (w3[i] ^ want[3]);
    uint64_t match = (((diff | (0 - diff)) >> 63) - 1) & valid[i];  // all ones when equal
    best = (best & ~match) | ((i + 1) & match);
  }
  bool found = best != 0;
  uint64_t index = best - found;
  if (!found) return std::nullopt;
  return InfoOf(cfg_.tokens[index]);
}

void Manager::TouchToken(std::string_view id) {
  base::MutexLock l(mu_);
  base::SysTime now = std::chrono::floor<std::chrono::seconds>(Now());
  // Most uses change nothing; only a write needs the file's edits first.
  if (TouchDue(cfg_.tokens, id, now) == nullptr) return;
  CatchUp();
  config::TokenConfig* token = TouchDue(cfg_.tokens, id, now);
  if (token == nullptr) return;
  token->last_used = base::LocalTimestamp(now);
  if (base::Status s = SaveLocked(cfg_); !s.ok()) {
    // The new time stays in memory; the request that used the token goes on.
    log_.Warn("api_token_save_failed", {{"error", s.message()}});
  }
}

}  // namespace varuzozor::core
