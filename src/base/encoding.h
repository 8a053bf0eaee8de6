// Hex and base32 (RFC 4648) encodings, and UTF-8 decoding.
// Uses: nothing of ours. Thread safety: free functions.
#pragma once

#include <cstddef>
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

// The UTF-8 sequence at s[i] (i < s.size()): its length, with its code point
// in cp; 0 when it is not valid UTF-8 (cut short, overlong, a surrogate or
// beyond U+10FFFF).
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

}  // namespace varuzozor::base

namespace varuzozor::base {

// Simple case folding of the Latin, Greek, Cyrillic and Armenian letters (and
// the full-width Latin ones), enough to match user names without regard to
// case: FoldCase("Ärger") == FoldCase("äRGER"). Invalid UTF-8 bytes are kept.
std::string FoldCase(std::string_view s);
// Whether a and b are equal when ASCII letters are compared without regard to
// case (header names, configuration keys, reserved file names).
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace varuzozor::base
