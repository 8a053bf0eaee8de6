// Small text helpers shared by the deliverers.
// Uses: base. Thread safety: free functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varuzozor::hooks {

// `s` without surrounding spaces, tabs, CR and LF.
std::string TrimSpace(std::string_view s);
// `s` when it has at most `max` characters (UTF-8 code points), otherwise its
// first max-1 characters followed by "…".
std::string ShortenChars(std::string_view s, std::size_t max);
// `s` with every invalid UTF-8 sequence replaced by "?".
std::string FixUtf8(std::string_view s);

}  // namespace varuzozor::hooks
