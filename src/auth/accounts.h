// The account store that running servers sign in against, replaced whole
// when the configuration's accounts or directory change, so that a change
// reaches the next sign-in without restarting a server.
//
// Owns: the current Store. Uses: auth (Store).
// Thread safety: every method may be called from any thread; a sign-in
// works on the Store it started with to its end, even when a newer one
// replaces it meanwhile.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "auth/auth.h"

namespace varuzozor::auth {

class Accounts {
 public:
  explicit Accounts(std::shared_ptr<const Store> store) : store_(std::move(store)) {}
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // A holder of `store` alone, for callers that never replace it.
  static std::shared_ptr<const Accounts> Of(std::shared_ptr<const Store> store) {
    return std::make_shared<const Accounts>(std::move(store));
  }

  std::shared_ptr<const Store> Current() const { return store_.load(); }
  // Later calls use `store`; calls under way finish with the one they took.
  void Replace(std::shared_ptr<const Store> store) { store_.store(std::move(store)); }

  // The Store's questions, asked of the current one.
  std::optional<User> Lookup(std::string_view name) const { return Current()->Lookup(name); }
  base::Result<User> Login(std::string_view name, std::string_view password) const {
    return Current()->Login(name, password);
  }
  std::optional<User> AuthenticateKey(std::string_view name, ssh_key_struct* key) const {
    return Current()->AuthenticateKey(name, key);
  }

 private:
  std::atomic<std::shared_ptr<const Store>> store_;
};

}  // namespace varuzozor::auth
