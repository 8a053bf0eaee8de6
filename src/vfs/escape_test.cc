// Links and races that try to lead out of the home. Every write is aimed at
// the decoy folder the fixture made outside the root, and each test checks
// that the decoy is exactly as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "vfs/test_util.h"
#include "vfs/vfs.h"

namespace varuzozor::vfs {
namespace {

using testing::FsTest;
using testing::ReadText;
using testing::WriteText;

class EscapeTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs_ = Open(testing::AllPerms());
    ASSERT_EQ(::mkdir(H("sub").c_str(), 0755), 0);
    WriteText(H("sub/f.txt"), "inside");
    // Absolute and relative links out, to the folder and to a file in it,
    // and one to a name that does not exist there yet.
    ASSERT_EQ(::symlink(decoy_.c_str(), H("out").c_str()), 0);
    ASSERT_EQ(::symlink("../../decoy", H("outrel").c_str()), 0);
    ASSERT_EQ(::symlink("../../../decoy/secret", H("sub/outfile").c_str()), 0);
    ASSERT_EQ(::symlink((decoy_ + "/planted").c_str(), H("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("/proc/self/root/tmp", H("magic").c_str()), 0);
  }
};

base::Status UseFile(const base::Result<std::shared_ptr<File>>& r, bool write = false) {
  if (!r.ok()) return r.status();
  if (write) (void)(*r)->Write("pwned");
  return (*r)->Close();
}

TEST_F(EscapeTest, LinksOutFailForEveryOperation) {
  FS& fs = *fs_;
  const auto t = base::SysTime(std::chrono::seconds(12345));
  const struct {
    const char* what;
    std::function<base::Status()> run;
  } cases[] = {
      {"read through folder link", [&] { return UseFile(fs.OpenFile("out/secret", O_RDONLY, 0)); }},
      {"read relative link", [&] { return UseFile(fs.OpenFile("outrel/secret", O_RDONLY, 0)); }},
      {"read file link", [&] { return UseFile(fs.OpenFile("sub/outfile", O_RDONLY, 0)); }},
      {"read magic link", [&] { return UseFile(fs.OpenFile("magic", O_RDONLY, 0)); }},
      {"write file link", [&] { return UseFile(fs.OpenFile("sub/outfile", O_WRONLY, 0), true); }},
      {"append file link",
       [&] { return UseFile(fs.OpenFile("sub/outfile", O_WRONLY | O_APPEND, 0), true); }},
      {"truncate-open file link",
       [&] { return UseFile(fs.OpenFile("sub/outfile", O_WRONLY | O_TRUNC, 0), true); }},
      {"create through folder link",
       [&] { return UseFile(fs.OpenFile("out/planted", O_WRONLY | O_CREAT, 0644), true); }},
      {"create through dangling link",
       [&] { return UseFile(fs.OpenFile("dangling", O_WRONLY | O_CREAT, 0644), true); }},
      {"mkdir", [&] { return fs.Mkdir("out/planted", 0); }},
      {"mkdir all", [&] { return fs.MkdirAll("outrel/a/b", 0); }},
      {"rename source", [&] { return fs.Rename("out/secret", "stolen"); }},
      {"rename target", [&] { return fs.Rename("sub/f.txt", "out/planted"); }},
      {"remove", [&] { return fs.Remove("out/secret"); }},
      {"remove all", [&] { return fs.RemoveAll("outrel/secret"); }},
      {"chmod file", [&] { return fs.Chmod("sub/outfile", 0777); }},
      {"chmod folder", [&] { return fs.Chmod("out", 0777); }},
      {"chtimes file", [&] { return fs.Chtimes("sub/outfile", t, t); }},
      {"chtimes folder", [&] { return fs.Chtimes("outrel", t, t); }},
      {"truncate", [&] { return fs.Truncate("sub/outfile", 0); }},
      {"list", [&] { return fs.ReadDir("out").status(); }},
      {"list relative", [&] { return fs.ReadDir("outrel").status(); }},
      {"stat", [&] { return fs.Stat("sub/outfile").status(); }},
      {"stat through folder", [&] { return fs.Stat("out/secret").status(); }},
      {"lstat through folder", [&] { return fs.Lstat("out/secret").status(); }},
      {"statvfs", [&] { return fs.StatFs("outrel").status(); }},
  };
  auto before = DecoySnapshot();
  for (const auto& c : cases) {
    base::Status s = c.run();
    EXPECT_TRUE(base::Is(s, kErrPathEscapes)) << c.what << ": " << s.message();
    EXPECT_EQ(DecoySnapshot(), before) << c.what;
  }
  // Error texts name the client path only.
  base::Status s = fs.Stat("out/secret").status();
  EXPECT_EQ(s.message(), "stat out/secret: path escapes from parent");
  // The links themselves are inside: they may be looked at and removed.
  auto link = fs.Lstat("sub/outfile");
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(link->IsSymlink());
  EXPECT_TRUE(fs.Remove("out").ok());
  EXPECT_TRUE(fs.RemoveAll("outrel").ok());
  EXPECT_EQ(DecoySnapshot(), before);
}

TEST_F(EscapeTest, LinksThatStayInsideWork) {
  ASSERT_EQ(::symlink("sub", H("in").c_str()), 0);
  ASSERT_EQ(::symlink("../sub/f.txt", H("sub/self").c_str()), 0);
  FS& fs = *fs_;
  char buf[16];
  auto f = fs.OpenFile("in/self", O_RDONLY, 0);
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_EQ(std::string(buf, *(*f)->Read(buf)), "inside");
  ASSERT_TRUE((*f)->Close().ok());
  auto w = fs.OpenFile("in/new.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write("made").ok());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_EQ(ReadText(H("sub/new.txt")), "made");
  EXPECT_TRUE(fs.Mkdir("in/dir", 0).ok());
  EXPECT_TRUE(fs.Rename("in/new.txt", "in/dir/moved.txt").ok());
  EXPECT_TRUE(fs.Chmod("in/self", 0600).ok());
  EXPECT_TRUE(fs.Truncate("in/self", 2).ok());
  EXPECT_EQ(ReadText(H("sub/f.txt")), "in");
  auto list = fs.ReadDir("in");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 4u);  // f.txt, outfile, self, dir
}

// A folder swapped for a link while requests are in flight: the kernel
// resolves each path in one step, so no request can act on the decoy.
TEST_F(EscapeTest, FolderSwappedForALinkCantLeadOut) {
  ASSERT_EQ(::symlink(decoy_.c_str(), H("swap").c_str()), 0);
  auto before = DecoySnapshot();
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, H("sub").c_str(), AT_FDCWD, H("swap").c_str(), RENAME_EXCHANGE);
    }
  });
  FS& fs = *fs_;
  int escapes = 0;
  const auto t = base::SysTime(std::chrono::seconds(1));
  for (int i = 0; i < 300; ++i) {
    std::string n = std::to_string(i);
    base::Status results[] = {
        UseFile(fs.OpenFile("sub/w" + n, O_WRONLY | O_CREAT, 0644), true),
        UseFile(fs.OpenFile("sub/secret", O_WRONLY | O_APPEND, 0), true),
        fs.Mkdir("sub/d" + n, 0),
        fs.Chmod("sub", 0700),
        fs.Chmod("sub/secret", 0777),
        fs.Chtimes("sub/secret", t, t),
        fs.Truncate("sub/secret", 0),
        fs.Remove("sub/secret"),
        fs.Rename("sub/secret", "took" + n),
        fs.RemoveAll("sub/secret"),
    };
    for (const base::Status& s : results) escapes += base::Is(s, kErrPathEscapes);
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(DecoySnapshot(), before);
  EXPECT_GT(escapes, 0);  // the race was really run
}

}  // namespace
}  // namespace varuzozor::vfs
