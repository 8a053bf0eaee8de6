#include "base/file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <gtest/gtest.h>

namespace varuzozor::base {
namespace {

std::string TempDir() {
  char tmpl[] = "/tmp/vz-file-XXXXXX";
  return mkdtemp(tmpl);
}

int CountEntries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  }
  closedir(d);
  return n;
}

TEST(FileTest, AtomicWriteReplacesWithOwnerOnlyMode) {
  std::string dir = TempDir();
  std::string path = dir + "/c.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "two").ok());
  EXPECT_EQ(*ReadFileLimited(path, 100), "two");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(CountEntries(dir), 1);
}

TEST(FileTest, FailedWriteLeavesOldFileAndNoTemporary) {
  std::string dir = TempDir();
  std::string path = dir + "/c.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old").ok());
  // A folder in the way makes the rename fail after the data was written.
  std::string blocked = dir + "/sub";
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((blocked + "/x").c_str(), 0755), 0);
  EXPECT_FALSE(WriteFileAtomic(blocked, "new").ok());
  EXPECT_EQ(CountEntries(dir), 2);
  EXPECT_EQ(*ReadFileLimited(path, 100), "old");
  EXPECT_FALSE(ReadFileLimited(path, 2).ok());
}

}  // namespace
}  // namespace varuzozor::base
