// Hex and base32 (RFC 4648) encodings.
// Uses: nothing of ours. Thread safety: free functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varuzozor::base {

std::string HexEncode(std::string_view bytes);
// Lower- or upper-case digits; nullopt on an odd length or another character.
std::optional<std::string> HexDecode(std::string_view hex);
// Upper case, without padding.
std::string Base32Encode(std::string_view bytes);
// Upper case, without padding; nullopt on another character or a length that
// cannot come from encoding whole bytes.
std::optional<std::string> Base32Decode(std::string_view text);

}  // namespace varuzozor::base
