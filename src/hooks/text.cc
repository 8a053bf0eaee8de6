#include "hooks/text.h"

#include "base/encoding.h"

namespace varuzozor::hooks {

namespace {
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
}  // namespace

std::string TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string ShortenChars(std::string_view s, std::size_t max) {
  std::size_t chars = 0, cut = 0, i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = base::DecodeUtf8(s, i, cp);
    if (n == 0) n = 1;
    if (chars == max - 1) cut = i;
    ++chars;
    i += n;
  }
  if (chars <= max) return std::string(s);
  return std::string(s.substr(0, cut)) + "\xE2\x80\xA6";
}

std::string FixUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = base::DecodeUtf8(s, i, cp);
    if (n == 0) {
      out += '?';
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace varuzozor::hooks
