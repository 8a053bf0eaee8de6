// bcrypt password hashes (libxcrypt).
// Uses: nothing of ours. Thread safety: free functions; no lock is held while
// hashing, so sign-ins on several threads use every core.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace varuzozor::base {

inline constexpr int kBcryptCost = 10;

// A new "$2b$" hash of `password`. Passwords longer than 72 bytes are refused
// (bcrypt would silently ignore the rest).
Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptCost);
// Whether `password` matches `hash` ($2a$, $2b$ or $2y$). A malformed hash
// never matches. The comparison of the results is constant-time.
bool BcryptCompare(std::string_view hash, std::string_view password);
// Whether `hash` has the form of a bcrypt hash.
bool IsBcryptHash(std::string_view hash);
// Constant-time equality of two byte strings (length is not hidden).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace varuzozor::base
