// SHA-256 (OpenSSL).
// Uses: nothing of ours. Thread safety: free functions.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace varuzozor::base {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest Sha256(std::string_view data);
// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace varuzozor::base
