#include "base/file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

TEST(FileTest, AtomicWriteThroughALinkKeepsTheLinkOwnerAndMode) {
  std::string dir = TempDir();
  ASSERT_EQ(mkdir((dir + "/real").c_str(), 0755), 0);
  std::string target = dir + "/real/c.json";
  ASSERT_TRUE(WriteFileAtomic(target, "old").ok());
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(target.c_str(), 1234, 5678), 0);
  }
  // A relative link to a link: both are followed, neither is replaced.
  ASSERT_EQ(symlink("real/c.json", (dir + "/inner").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/inner").c_str(), (dir + "/c.json").c_str()), 0);

  ASSERT_TRUE(WriteFileAtomic(dir + "/c.json", "new").ok());
  EXPECT_EQ(*ReadFileLimited(target, 100), "new");
  struct stat st;
  ASSERT_EQ(lstat((dir + "/c.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat((dir + "/inner").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(1234u, 5678u));
  }
  EXPECT_EQ(CountEntries(dir + "/real"), 1);

  // Private key files ask for their mode whatever the old file had.
  AtomicWriteOptions exact;
  exact.keep_attributes = false;
  ASSERT_TRUE(WriteFileAtomic(target, "key", exact).ok());
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  // A dangling link is written through, at the place it names.
  ASSERT_EQ(symlink("real/later.json", (dir + "/later").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(dir + "/later", "x").ok());
  EXPECT_EQ(*ReadFileLimited(dir + "/real/later.json", 100), "x");
  ASSERT_EQ(symlink("loop", (dir + "/loop").c_str()), 0);
  EXPECT_FALSE(WriteFileAtomic(dir + "/loop", "x").ok());
}

TEST(FileTest, NoReplaceRefusesWhateverIsThere) {
  std::string dir = TempDir();
  AtomicWriteOptions once;
  once.no_replace = true;
  ASSERT_TRUE(WriteFileAtomic(dir + "/a", "first", once).ok());
  Status again = WriteFileAtomic(dir + "/a", "second", once);
  EXPECT_EQ(ErrnoOf(again), EEXIST) << again.message();
  EXPECT_EQ(*ReadFileLimited(dir + "/a", 100), "first");
  ASSERT_EQ(symlink("nowhere", (dir + "/link").c_str()), 0);
  EXPECT_EQ(ErrnoOf(WriteFileAtomic(dir + "/link", "x", once)), EEXIST);
  EXPECT_EQ(CountEntries(dir), 2);
}

}  // namespace
}  // namespace varuzozor::base
