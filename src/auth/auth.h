// File-transfer accounts and sign-in.
//
// Owns: the accounts of the running configuration (name, home folder,
// permissions, password hash, public keys) and the answers to the servers'
// sign-in questions: is this name and password right, is this public key one
// of the account's keys, who is this account. Names that are not configured
// accounts go to a Directory (LDAP) when one is installed; a name that matches
// a configured account in any letter case never does, because the directory
// compares names without regard to case. Every password
// sign-in costs one bcrypt comparison, also for unknown names and key-only
// accounts, so that timing does not tell which names exist.
// Uses: base, config (authorized_keys lines, via libssh), vfs (Perms).
// Thread safety: a Store is built once and then only read: any number of
// sign-ins may run at once, without locks (bcrypt runs on the caller's
// thread, so parallel sign-ins use every core). SetDirectory must be called
// before the Store is shared.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/password.h"
#include "base/status.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "vfs/vfs.h"

struct ssh_key_struct;  // libssh's key

namespace varuzozor::auth {

// Shared errors, recognised with base::Is through any wrapping.
inline const base::Sentinel kErrInvalidLogin{"invalid username or password"};
inline const base::Sentinel kErrDirectoryUnavailable{"the directory is not available"};
inline const base::Sentinel kErrNotPermitted{"this account may not use the file servers"};

// "read", "write", "delete" and "list" set the permission of that name; the
// match is exact (lower case) and other words are ignored.
vfs::Perms PermsOf(const std::vector<std::string>& words);

// The bcrypt hash (cost 10) under which every part of the program stores a password.
base::Result<std::string> HashPassword(std::string_view password);

// An account as the servers see it.
struct User {
  std::string Name;  // compared exactly (letter case counts)
  std::string Home;  // below the root folder, "/" separated; "." is the root
  vfs::Perms Perms;
  // The account's own storage quota; 0 for the security section's default.
  vfs::Quota Quota;
  // A disabled account, and the moment an expiring one stops; the sign-in
  // door refuses either once the credentials pass.
  bool Disabled = false;
  std::optional<base::SysTime> Expires;

  // The stored bcrypt hash ("" when the account has no password): a
  // protocol that remembers a checked password keys it on this, so a change
  // of password forgets it.
  const std::string& PasswordHash() const { return hash_; }

 private:
  friend class Store;
  std::string hash_;               // bcrypt; empty: no password sign-in
  std::vector<std::string> keys_;  // canonical base64 of each key's SSH wire encoding
};

// A person found in the directory.
struct DirectoryUser {
  std::string Name;
  std::string Home;                // relative, "/" separated
  std::vector<std::string> Perms;  // permission words
};

// Directory sign-in for names that are not configured accounts.
class Directory {
 public:
  virtual ~Directory() = default;
  // The person, or kErrInvalidLogin for a wrong name or password,
  // kErrNotPermitted for a person in none of the configured groups, or
  // kErrDirectoryUnavailable (wrapped with a detail).
  virtual base::Result<DirectoryUser> Login(std::string_view name, std::string_view password) = 0;
};

// How a Store hashes and compares; tests lower the cost, never the product.
struct StoreOptions {
  // Cost for hashing plain-text passwords, and the least cost of the dummy hash.
  int cost = base::kBcryptCost;
  // Whether `password` matches `hash`; bcrypt when unset.
  std::function<bool(std::string_view hash, std::string_view password)> compare;
};

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Installs directory sign-in; call once, before any server starts.
  void SetDirectory(std::shared_ptr<Directory> dir) { dir_ = std::move(dir); }

  // The configured account of this name.
  std::optional<User> Lookup(std::string_view name) const;
  // The configured account when the password is its own. Always runs one
  // comparison (against the dummy hash when the name is unknown or the
  // account has no password).
  std::optional<User> Authenticate(std::string_view name, std::string_view password) const;
  // Authenticate for configured names (and for every name when there is no
  // directory), failing with kErrInvalidLogin; otherwise the directory, whose
  // errors are returned unchanged. A configured name, in any letter case,
  // never reaches the directory, and a person whose directory name is a
  // configured account's in any letter case gets kErrNotPermitted.
  base::Result<User> Login(std::string_view name, std::string_view password) const;
  // The configured account when `key` is one of its public keys (compared on
  // the key's wire encoding, so options and comments do not matter).
  std::optional<User> AuthenticateKey(std::string_view name, ssh_key_struct* key) const;

  // The bcrypt cost of the dummy hash.
  int dummy_cost() const;

 private:
  friend base::Result<std::shared_ptr<Store>> NewStore(const std::vector<config::UserConfig>&,
                                                       StoreOptions);
  Store() = default;
  base::Status Build(const std::vector<config::UserConfig>& users, StoreOptions options);
  std::optional<User> MatchKey(std::string_view name, std::string_view canonical) const;

  std::unordered_map<std::string, User> users_;
  std::unordered_set<std::string> folded_;  // the accounts' names in ASCII lower case
  std::string dummy_;
  std::function<bool(std::string_view, std::string_view)> compare_;
  std::shared_ptr<Directory> dir_;
};

// The store of the configured accounts. Fails, naming the account, on a
// public key line that does not parse, a password_hash that is not a bcrypt
// hash, or a hashing failure.
base::Result<std::shared_ptr<Store>> NewStore(const std::vector<config::UserConfig>& users,
                                              StoreOptions options = {});

}  // namespace varuzozor::auth
