#include "auth/auth.h"

#include <libssh/libssh.h>

#include <algorithm>

#include "base/json.h"
#include "config/authorized_key.h"

namespace varuzozor::auth {

namespace {

// Compared against when there is no real hash; its content does not matter,
// only that it costs what a real comparison costs.
constexpr std::string_view kDummyPhrase = "no-such-account";
static_assert(kDummyPhrase.size() == 15);

// The cost field of a well-formed bcrypt hash ("$2b$10$...").
int CostOf(std::string_view hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

std::string Account(std::string_view name) { return "account " + base::Quote(name); }

// Names as the directory compares them: without regard to ASCII letter case
// (the directory takes no other letters).
std::string Fold(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

vfs::Perms PermsOf(const std::vector<std::string>& words) {
  vfs::Perms p;
  for (const std::string& w : words) {
    if (w == "read") p.Read = true;
    if (w == "write") p.Write = true;
    if (w == "delete") p.Delete = true;
    if (w == "list") p.List = true;
  }
  return p;
}

base::Result<std::string> HashPassword(std::string_view password) {
  return base::BcryptHash(password, base::kBcryptCost);
}

base::Result<std::shared_ptr<Store>> NewStore(const std::vector<config::UserConfig>& users,
                                              StoreOptions options) {
  std::shared_ptr<Store> store(new Store());
  VZ_RETURN_IF_ERROR(store->Build(users, std::move(options)));
  return store;
}

base::Status Store::Build(const std::vector<config::UserConfig>& users, StoreOptions options) {
  compare_ = options.compare ? std::move(options.compare)
                             : [](std::string_view hash, std::string_view password) {
                                 return base::BcryptCompare(hash, password);
                               };
  int dummy_cost = options.cost;
  for (const config::UserConfig& uc : users) {
    User u;
    u.Name = uc.username;
    u.Home = uc.HomeDir();
    u.Perms = PermsOf(uc.permissions);
    u.Quota = vfs::Quota{uc.quota_bytes, uc.quota_files};
    u.Disabled = uc.disabled;
    if (!uc.expires.empty()) {
      auto t = base::ParseRFC3339(uc.expires);
      if (!t.ok()) return base::Wrap(t.status(), Account(uc.username) + ": expires");
      u.Expires = t->time;
    }
    for (const std::string& line : uc.public_keys) {
      auto key = config::ParseAuthorizedKey(line);
      if (!key) {
        return base::Error(Account(uc.username) +
                           ": public key: not a valid authorized_keys line with an SSH public key");
      }
      u.keys_.push_back(std::move(key->blob));
    }
    if (!uc.password_hash.empty()) {
      if (!base::IsBcryptHash(uc.password_hash)) {
        return base::Error(Account(uc.username) +
                           ": password_hash is not a bcrypt hash: expected $2a$, $2b$ or $2y$, a "
                           "cost from 04 to 31 and 53 characters of salt and hash");
      }
      u.hash_ = uc.password_hash;
      dummy_cost = std::max(dummy_cost, CostOf(u.hash_));
    } else if (!uc.password.empty() || u.keys_.empty()) {
      auto hash = base::BcryptHash(uc.password, options.cost);
      if (!hash.ok()) return base::Wrap(hash.status(), Account(uc.username));
      u.hash_ = std::move(*hash);
    }
    // Otherwise a key-only account: no password sign-in at all.
    folded_.insert(Fold(uc.username));
    users_.insert_or_assign(uc.username, std::move(u));
  }
  auto dummy = base::BcryptHash(kDummyPhrase, dummy_cost);
  if (!dummy.ok()) return dummy.status();
  dummy_ = std::move(*dummy);
  return base::OkStatus();
}

int Store::dummy_cost() const { return CostOf(dummy_); }

std::optional<User> Store::Lookup(std::string_view name) const {
  auto it = users_.find(std::string(name));
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::optional<User> Store::Authenticate(std::string_view name, std::string_view password) const {
  auto it = users_.find(std::string(name));
  const bool own = it != users_.end() && !it->second.hash_.empty();
  // Always one comparison, so that an unknown name or a key-only account
  // takes as long as a wrong password.
  const bool match = compare_(own ? it->second.hash_ : dummy_, password);
  if (!match || !own) return std::nullopt;
  return it->second;
}

base::Result<User> Store::Login(std::string_view name, std::string_view password) const {
  // "ALICE" must not reach the directory's "alice" while a local "alice"
  // exists: the person would sign in under the local account's name, and a
  // group home of "{username}" would be the local account's home.
  if (dir_ == nullptr || users_.contains(std::string(name)) || folded_.contains(Fold(name))) {
    auto user = Authenticate(name, password);
    if (!user) return base::Error(kErrInvalidLogin);
    return std::move(*user);
  }
  VZ_ASSIGN_OR_RETURN(DirectoryUser du, dir_->Login(name, password));
  // The directory may answer with a name other than the one typed (a filter
  // that also matches mail addresses, say); that name must not be a local one either.
  if (folded_.contains(Fold(du.Name))) return base::Error(kErrNotPermitted);
  User u;
  u.Name = std::move(du.Name);
  u.Home = std::move(du.Home);
  u.Perms = PermsOf(du.Perms);
  return u;
}

std::optional<User> Store::MatchKey(std::string_view name, std::string_view canonical) const {
  auto it = users_.find(std::string(name));
  if (it == users_.end()) return std::nullopt;
  for (const std::string& k : it->second.keys_) {
    if (k == canonical) return it->second;
  }
  return std::nullopt;
}

std::optional<User> Store::AuthenticateKey(std::string_view name, ssh_key_struct* key) const {
  if (key == nullptr) return std::nullopt;
  // The canonical base64 of the wire encoding, as the configured keys are kept.
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return std::nullopt;
  std::string canonical = b64;
  ssh_string_free_char(b64);
  return MatchKey(name, canonical);
}

}  // namespace varuzozor::auth
