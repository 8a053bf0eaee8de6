#include "vfs/path.h"

#include <array>
#include <cstddef>

#include "base/encoding.h"

namespace varuzozor::vfs {

bool IsReservedName(std::string_view e) {
  static constexpr std::array<std::string_view, 6> kWords = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view w : kWords) {
    if (base::EqualFoldAscii(e, w)) return true;
  }
  if (e.size() == 4 && e[3] >= '1' && e[3] <= '9') {
    std::string_view stem = e.substr(0, 3);
    return base::EqualFoldAscii(stem, "COM") || base::EqualFoldAscii(stem, "LPT");
  }
  return false;
}

bool IsPartialName(std::string_view e) { return e.starts_with(kPartialPrefix); }

std::optional<std::string> LocalPath(std::string_view client) {
  std::string out;
  out.reserve(client.size());
  std::size_t i = 0;
  while (i < client.size()) {
    std::size_t j = i;
    while (j < client.size() && client[j] != '/' && client[j] != '\\') ++j;
    std::string_view elem = client.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Cleaning is rooted at the home: ".." at the top stays at the top.
      std::size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    if (!out.empty()) out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) return std::string(".");
  // A NUL would cut the path short at the system call and name another file.
  if (out.find_first_of(std::string_view(":\0", 2)) != std::string::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t end = out.find('/', start);
    if (end == std::string::npos) end = out.size();
    const std::string_view elem = std::string_view(out).substr(start, end - start);
    if (IsReservedName(elem) || IsPartialName(elem)) return std::nullopt;
    start = end + 1;
  }
  return out;
}

}  // namespace varuzozor::vfs
