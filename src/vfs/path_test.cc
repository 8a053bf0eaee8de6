#include "vfs/path.h"

#include <gtest/gtest.h>

namespace varuzozor::vfs {
namespace {

TEST(LocalPathTest, Table) {
  struct Case {
    std::string_view client;
    const char* local;  // nullptr: refused
  };
  const Case cases[] = {
      // The home folder itself, however it is written.
      {"", "."},
      {"/", "."},
      {"\\", "."},
      {".", "."},
      {"x/..", "."},
      {"/..", "."},
      // Traversal never climbs above the home.
      {"../../x", "x"},
      {"..\\..\\x", "x"},
      {"a/../../b/./c/", "b/c"},
      {"/a/b/../../../etc/passwd", "etc/passwd"},
      // Either separator; repeated separators collapse.
      {"a\\b/c", "a/b/c"},
      {"//a\\\\b//", "a/b"},
      // Colons: drive letters and alternate data streams.
      {"c:/x", nullptr},
      {"C:\\Windows", nullptr},
      {"file.txt:stream", nullptr},
      {"a/b:c/d", nullptr},
      // Cleaning comes first: an element that ".." removes is never judged.
      {"a:b/..", "."},
      // Reserved device names, any letter case, anywhere in the path.
      {"NUL", nullptr},
      {"a/com1", nullptr},
      {"a/CoM1/b", nullptr},
      {"lpt9", nullptr},
      {"aux", nullptr},
      {"conin$", nullptr},
      {"CONOUT$", nullptr},
      // Only the exact names are reserved.
      {"nul.txt", "nul.txt"},
      {"com10", "com10"},
      {"com0", "com0"},
      {"console", "console"},
      // A NUL byte would shorten the path at the system call.
      {std::string_view("a\0b", 3), nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = LocalPath(c.client);
    if (c.local == nullptr) {
      EXPECT_FALSE(got.has_value()) << "client path " << c.client << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << "client path " << c.client << " was refused";
      EXPECT_EQ(*got, c.local) << "client path " << c.client;
    }
  }
}

}  // namespace
}  // namespace varuzozor::vfs
