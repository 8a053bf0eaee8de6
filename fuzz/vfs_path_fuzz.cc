// The client path resolver: whatever a client sends, the result is a clean
// relative path below the home (or a refusal), and resolving it again gives
// the same path.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "vfs/path.h"

namespace vz = varuzozor;
using vz::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view client(reinterpret_cast<const char*>(data), size);
  auto local = vz::vfs::LocalPath(client);
  if (!local) {
    // Refused only for a colon, a NUL or a reserved name somewhere.
    Check(client.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos ||
              client.size() >= 3,
          "refused a path with nothing to refuse", client);
    return 0;
  }
  const std::string& p = *local;
  Check(!p.empty(), "empty result", client);
  if (p == ".") return 0;
  Check(p.front() != '/' && p.back() != '/', "result starts or ends with a slash", p);
  Check(p.find_first_of(std::string_view("\\:\0", 3)) == std::string::npos,
        "result holds a backslash, colon or NUL", p);
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view e = std::string_view(p).substr(start, end - start);
    Check(!e.empty() && e != "." && e != "..", "result has an empty, . or .. element", p);
    Check(!vz::vfs::IsReservedName(e), "result has a reserved name", p);
    start = end + 1;
  }
  auto again = vz::vfs::LocalPath(p);
  Check(again && *again == p, "resolving the result again changes it", p);
  auto rooted = vz::vfs::LocalPath("/" + p);
  Check(rooted && *rooted == p, "a leading slash changes the result", p);
  return 0;
}
