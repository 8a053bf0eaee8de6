// API tokens: made with a random secret shown once, stored only as the
// SHA-256 hash of that secret, and looked up by comparing every stored hash
// in constant time.
#include <algorithm>
#include <cstring>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/random.h"
#include "core/manager.h"

namespace varuzozor::core {

namespace {

constexpr auto kTouchEvery = std::chrono::seconds(60);

// The token `id` when a use at `now` changes its last_used; null otherwise.
template <typename Tokens>
auto TouchDue(Tokens& tokens, std::string_view id, base::SysTime now) -> decltype(&tokens[0]) {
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

base::SysTime Manager::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

std::vector<TokenInfo> Manager::ListTokens() {
  CheckFile();
  const std::shared_ptr<const Model> m = Snapshot();
  std::vector<TokenInfo> out;
  out.reserve(m->cfg.tokens.size());
  for (const config::TokenConfig& t : m->cfg.tokens) out.push_back(InfoOf(t));
  return out;
}

base::Result<std::pair<std::string, TokenInfo>> Manager::CreateToken(std::string_view label,
                                                                     std::string_view scope) {
  VZ_ASSIGN_OR_RETURN(NewTokenResult made, NewToken(label, scope));
  made.stored.created = base::LocalTimestamp(std::chrono::floor<std::chrono::seconds>(Now()));
  Notes notes;
  base::Status s;
  {
    base::MutexLock w(write_mu_);
    CatchUp(notes);
    config::Config copy = Current().cfg;
    copy.tokens.push_back(made.stored);
    if (s = copy.Validate(); !s.ok()) {
      s = InvalidConfig(s);
    } else if (s = SaveLocked(copy); s.ok()) {
      Commit(std::move(copy));
      log_.Info("api_token_created", {{"token", made.stored.label},
                                      {"id", made.stored.id},
                                      {"scope", made.stored.scope}});
    }
  }
  (void)Effect(notes);  // a hand edit the file check took in
  if (!s.ok()) return s;
  return std::pair{std::move(made.token), InfoOf(made.stored)};
}

base::Result<bool> Manager::RevokeToken(std::string_view id) {
  Notes notes;
  base::Result<bool> out = false;
  {
    base::MutexLock w(write_mu_);
    CatchUp(notes);
    config::Config copy = Current().cfg;
    auto it = std::find_if(copy.tokens.begin(), copy.tokens.end(),
                           [&](const config::TokenConfig& t) { return t.id == id; });
    if (it != copy.tokens.end()) {
      std::string label = it->label;
      copy.tokens.erase(it);
      if (base::Status s = SaveLocked(copy); !s.ok()) {
        out = s;
      } else {
        Commit(std::move(copy));
        log_.Info("api_token_revoked", {{"token", label}, {"id", id}});
        out = true;
      }
    }
  }
  (void)Effect(notes);
  return out;
}

std::optional<TokenInfo> Manager::LookupToken(std::string_view token) {
  base::Sha256Digest raw = base::Sha256(token);
  std::array<uint64_t, 4> want;
  std::memcpy(want.data(), raw.data(), 32);
  CheckFile();
  const std::shared_ptr<const Model> m = Snapshot();
  // Every stored hash is compared whole, without branching on the bytes and
  // without stopping at a match; the last match wins.
  const std::size_t n = m->token_valid.size();
  const uint64_t* w0 = m->token_words[0].data();
  const uint64_t* w1 = m->token_words[1].data();
  const uint64_t* w2 = m->token_words[2].data();
  const uint64_t* w3 = m->token_words[3].data();
  const uint64_t* valid = m->token_valid.data();
  uint64_t best = 0;  // 1 + the position of the last match; 0 for none
  for (std::size_t i = 0; i < n; ++i) {
    uint64_t diff = (w0[i] ^ want[0]) | (w1[i] ^ want[1]) | (w2[i] ^ want[2]) | (w3[i] ^ want[3]);
    uint64_t match = (((diff | (0 - diff)) >> 63) - 1) & valid[i];  // all ones when equal
    best = (best & ~match) | ((i + 1) & match);
  }
  bool found = best != 0;
  uint64_t index = best - found;
  if (!found) return std::nullopt;
  return InfoOf(m->cfg.tokens[index]);
}

void Manager::TouchToken(std::string_view id) {
  base::SysTime now = std::chrono::floor<std::chrono::seconds>(Now());
  // Most uses change nothing and are decided on the snapshot; only a write
  // waits for the other writers and needs the file's edits first.
  if (TouchDue(Snapshot()->cfg.tokens, id, now) == nullptr) return;
  Notes notes;
  {
    base::MutexLock w(write_mu_);
    CatchUp(notes);
    config::Config copy = Current().cfg;
    config::TokenConfig* token = TouchDue(copy.tokens, id, now);
    if (token != nullptr) {
      token->last_used = base::LocalTimestamp(now);
      if (base::Status s = SaveLocked(copy); !s.ok()) {
        // The new time stays in memory; the request that used the token goes on.
        log_.Warn("api_token_save_failed", {{"error", s.message()}});
      }
      Commit(std::move(copy));
    }
  }
  (void)Effect(notes);
}

}  // namespace varuzozor::core
