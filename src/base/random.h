// Cryptographically secure randomness from the kernel (getrandom).
// Uses: nothing of ours. Thread safety: free functions.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace varuzozor::base {

// Fills buf with n random bytes; fails only when the kernel refuses.
Status RandomBytes(void* buf, std::size_t n);
// n random characters from [a-z0-9]; aborts if the kernel has no randomness
// (there is nothing safe to fall back on for names of temporary files).
std::string RandomToken(std::size_t n);

}  // namespace varuzozor::base
