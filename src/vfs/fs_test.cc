#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "vfs/test_util.h"
#include "vfs/vfs.h"

namespace varuzozor::vfs {
namespace {

using testing::FsTest;
using testing::ReadText;
using testing::WriteText;

base::Status Ignore(const base::Result<std::shared_ptr<File>>& r) {
  if (!r.ok()) return r.status();
  return (*r)->Close();
}

TEST_F(FsTest, ClientPathsReachTheHomeOrAreRefused) {
  auto fs = Open(testing::AllPerms());
  ASSERT_EQ(::mkdir(H("a").c_str(), 0755), 0);
  WriteText(H("a/b.txt"), "b");
  enum Want { kHome, kFile, kDenied };
  const struct {
    std::string_view client;
    Want want;
  } cases[] = {
      {"", kHome},
      {"/", kHome},
      {"\\", kHome},
      {".", kHome},
      {"x/..", kHome},
      {"../../a/b.txt", kFile},
      {"a\\b.txt", kFile},
      {"/a/./b.txt", kFile},
      {"\\..\\a\\b.txt", kFile},
      {"c:\\a\\b.txt", kDenied},
      {"a/b.txt:ads", kDenied},
      {"NUL", kDenied},
      {"a/Com1", kDenied},
      {"conout$", kDenied},
  };
  for (const auto& c : cases) {
    capture_->Clear();
    base::Result<FileInfo> st = fs->Stat(c.client);
    switch (c.want) {
      case kHome:
        ASSERT_TRUE(st.ok()) << c.client << ": " << st.status().message();
        EXPECT_TRUE(st->IsDir()) << c.client;
        EXPECT_EQ(st->name, ".") << c.client;
        break;
      case kFile:
        ASSERT_TRUE(st.ok()) << c.client << ": " << st.status().message();
        EXPECT_EQ(st->name, "b.txt") << c.client;
        EXPECT_EQ(st->size, 1) << c.client;
        break;
      case kDenied: {
        ASSERT_FALSE(st.ok()) << c.client;
        EXPECT_TRUE(IsPermission(st.status())) << c.client;
        EXPECT_EQ(st.status().message(), "stat " + std::string(c.client) + ": permission denied");
        auto denied = capture_->Named("denied");
        ASSERT_EQ(denied.size(), 1u) << c.client;
        EXPECT_EQ(denied[0].level, base::Level::kWarn);
        EXPECT_EQ(denied[0].attrs["op"], "stat");
        EXPECT_EQ(denied[0].attrs["path"], c.client);
        break;
      }
    }
  }
  // A refused name is refused by every operation, before the disk is touched.
  EXPECT_TRUE(IsPermission(fs->Mkdir("x:y", 0)));
  EXPECT_TRUE(IsPermission(Ignore(fs->OpenFile("aux", O_WRONLY | O_CREAT, 0644))));
  EXPECT_FALSE(std::filesystem::exists(H("aux")));
}

TEST_F(FsTest, PermissionsDecideEveryOperation) {
  enum Want { kOk, kDenied, kNotFound };
  using Action = std::function<base::Status(FS&)>;
  struct Op {
    const char* label;
    const char* word;  // the "op" of the denied event
    Action run;
  };
  const Op read_file{"read file", "open",
                     [](FS& fs) { return Ignore(fs.OpenFile("f.txt", O_RDONLY, 0)); }};
  const Op list_dir{"list folder", "open", [](FS& fs) { return fs.ReadDir("d").status(); }};
  const Op stat_file{"stat file", "stat", [](FS& fs) { return fs.Stat("f.txt").status(); }};
  const Op lstat_file{"lstat file", "lstat", [](FS& fs) { return fs.Lstat("f.txt").status(); }};
  const Op stat_missing{"stat missing", "stat", [](FS& fs) { return fs.Stat("nope").status(); }};
  const Op stat_dir{"stat folder", "stat", [](FS& fs) { return fs.Stat("d").status(); }};
  const Op statvfs_file{"statvfs file", "statvfs",
                        [](FS& fs) { return fs.StatFs("f.txt").status(); }};
  const Op statvfs_dir{"statvfs folder", "statvfs", [](FS& fs) { return fs.StatFs("d").status(); }};
  const Op open_missing{"open missing", "open",
                        [](FS& fs) { return Ignore(fs.OpenFile("nope", O_RDONLY, 0)); }};
  const Op write_new{"write new", "open", [](FS& fs) {
                       return Ignore(fs.OpenFile("new.txt", O_WRONLY | O_CREAT, 0644));
                     }};
  const Op read_write{"read-write", "open",
                      [](FS& fs) { return Ignore(fs.OpenFile("f.txt", O_RDWR, 0)); }};
  const Op mkdir{"mkdir", "mkdir", [](FS& fs) { return fs.Mkdir("m", 0); }};
  const Op remove{"remove", "remove", [](FS& fs) { return fs.Remove("f.txt"); }};
  const Op rename{"rename", "rename", [](FS& fs) { return fs.Rename("f.txt", "g.txt"); }};
  const Op chmod{"chmod", "chmod", [](FS& fs) { return fs.Chmod("f.txt", 0600); }};
  const Op chtimes{"chtimes", "chtimes", [](FS& fs) {
                     auto t = base::SysTime(std::chrono::seconds(1000));
                     return fs.Chtimes("f.txt", t, t);
                   }};
  const Op truncate{"truncate", "truncate", [](FS& fs) { return fs.Truncate("f.txt", 9); }};
  const Op chown{"chown", "chown", [](FS& fs) { return fs.Chown("f.txt", 0, 0); }};

  const Perms r{.Read = true}, l{.List = true}, w{.Write = true}, d{.Delete = true};
  const Perms rl{.Read = true, .List = true}, wl{.Write = true, .List = true};
  const struct {
    const char* who;
    Perms perms;
    const Op& op;
    Want want;
  } cases[] = {
      {"read", r, read_file, kOk},
      {"read", r, list_dir, kDenied},
      {"read", r, stat_file, kOk},
      {"read", r, stat_missing, kNotFound},
      {"read", r, open_missing, kNotFound},
      {"read", r, write_new, kDenied},
      {"read", r, mkdir, kDenied},
      {"read", r, remove, kDenied},
      {"read", r, rename, kDenied},
      {"read", r, chmod, kDenied},
      {"read", r, chtimes, kDenied},
      {"read", r, truncate, kDenied},
      {"list", l, read_file, kDenied},
      {"list", l, list_dir, kOk},
      {"list", l, stat_file, kOk},
      {"list", l, open_missing, kNotFound},
      // Neither Read nor List: folders may be passed through, nothing else
      // is told, not even whether a name exists.
      {"write", w, stat_file, kDenied},
      {"write", w, lstat_file, kDenied},
      {"write", w, stat_missing, kDenied},
      {"write", w, stat_dir, kOk},
      {"write", w, open_missing, kDenied},
      {"write", w, list_dir, kDenied},
      {"write", w, read_file, kDenied},
      {"write", w, write_new, kOk},
      {"write", w, read_write, kDenied},
      {"write", w, mkdir, kOk},
      {"write", w, rename, kOk},
      {"write", w, chmod, kOk},
      {"write", w, chtimes, kOk},
      {"write", w, truncate, kOk},
      {"write", w, remove, kDenied},
      {"write+list", wl, list_dir, kOk},
      {"delete", d, remove, kOk},
      {"delete", d, rename, kDenied},
      {"delete", d, mkdir, kDenied},
      {"read+list", rl, read_write, kDenied},
      {"all", testing::AllPerms(), read_write, kOk},
      {"all", testing::AllPerms(), chown, kDenied},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home_);
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(H("d").c_str(), 0755), 0);
    WriteText(H("f.txt"), "hello");
    auto fs = Open(c.perms);
    base::Status s = c.op.run(*fs);
    std::string what = std::string(c.who) + " / " + c.op.label + ": " + s.message();
    auto denied = capture_->Named("denied");
    switch (c.want) {
      case kOk:
        EXPECT_TRUE(s.ok()) << what;
        EXPECT_TRUE(denied.empty()) << what;
        break;
      case kNotFound:
        EXPECT_TRUE(IsNotExist(s)) << what;
        EXPECT_TRUE(denied.empty()) << what;
        break;
      case kDenied:
        EXPECT_TRUE(IsPermission(s)) << what;
        ASSERT_EQ(denied.size(), 1u) << what;
        EXPECT_EQ(denied[0].attrs["op"], c.op.word) << what;
        break;
    }
  }
}

TEST_F(FsTest, TheHomeItselfCantBeRemovedOrRenamed) {
  auto fs = Open(testing::AllPerms());
  WriteText(H("f.txt"), "x");
  for (std::string_view name : {"/", "\\", "", ".", "a/.."}) {
    EXPECT_TRUE(IsPermission(fs->Remove(name))) << name;
    EXPECT_TRUE(IsPermission(fs->RemoveAll(name))) << name;
  }
  capture_->Clear();
  EXPECT_TRUE(IsPermission(fs->Rename("/", "moved")));
  EXPECT_TRUE(IsPermission(fs->Rename("f.txt", "\\")));
  auto denied = capture_->Named("denied");
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ(denied[0].attrs["path"], "/");
  EXPECT_EQ(denied[1].attrs["path"], "f.txt");  // the refusal names the old path
  EXPECT_TRUE(std::filesystem::is_directory(home_));
  EXPECT_EQ(ReadText(H("f.txt")), "x");
}

TEST_F(FsTest, EventsCarryTheirAttributesAndTheLoggersContext) {
  auto fs = Open(testing::AllPerms());
  ASSERT_TRUE(fs->Mkdir("docs", 0).ok());
  ASSERT_TRUE(fs->MkdirAll("docs\\a\\b", 0).ok());
  auto up = fs->OpenFile("docs/r.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(up.ok());
  ASSERT_TRUE((*up)->Write("12345").ok());
  ASSERT_TRUE((*up)->Close().ok());
  auto down = fs->OpenFile("/docs/r.txt", O_RDONLY, 0);
  ASSERT_TRUE(down.ok());
  char buf[3];
  ASSERT_EQ(*(*down)->Read(buf), 3u);
  ASSERT_TRUE((*down)->Close().ok());
  ASSERT_TRUE(fs->Rename("docs/r.txt", "docs/s.txt").ok());
  ASSERT_TRUE(fs->Remove("docs/s.txt").ok());
  ASSERT_TRUE(fs->RemoveAll("docs").ok());

  const struct {
    const char* name;
    base::Level level;
    std::map<std::string, std::string> attrs;
  } want[] = {
      {"mkdir", base::Level::kInfo, {{"path", "docs"}}},
      {"mkdir", base::Level::kInfo, {{"path", "docs\\a\\b"}}},
      {"upload", base::Level::kInfo, {{"path", "docs/r.txt"}, {"bytes", "5"}}},
      {"download", base::Level::kInfo, {{"path", "/docs/r.txt"}, {"bytes", "3"}}},
      {"rename", base::Level::kInfo, {{"path", "docs/r.txt"}, {"target", "docs/s.txt"}}},
      {"delete", base::Level::kInfo, {{"path", "docs/s.txt"}}},
      {"delete", base::Level::kInfo, {{"path", "docs"}}},
  };
  auto events = capture_->Events();
  ASSERT_EQ(events.size(), std::size(want));
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto attrs = want[i].attrs;
    attrs["proto"] = "sftp";
    attrs["remote"] = "127.0.0.1:5000";
    attrs["user"] = "ann";
    EXPECT_EQ(events[i].name, want[i].name) << i;
    EXPECT_EQ(events[i].level, want[i].level) << i;
    EXPECT_EQ(events[i].attrs, attrs) << i;
  }
  EXPECT_FALSE(std::filesystem::exists(H("docs")));
}

TEST_F(FsTest, ReadDirSortsByteWiseAndDoesNotFollowLinks) {
  auto fs = Open(testing::AllPerms());
  ASSERT_EQ(::mkdir(H("d").c_str(), 0755), 0);
  for (const char* n : {"b", "B", "a", "_", "\xc3\xa9", ".hidden"}) WriteText(H("d/") + n, n);
  ASSERT_EQ(::mkdir(H("d/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(decoy_.c_str(), H("d/link").c_str()), 0);
  auto entries = fs->ReadDir("d");
  ASSERT_TRUE(entries.ok()) << entries.status().message();
  std::vector<std::string> names;
  for (const FileInfo& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{".hidden", "B", "_", "a", "b", "link", "sub", "\xc3\xa9"}));
  EXPECT_TRUE((*entries)[5].IsSymlink());
  EXPECT_TRUE((*entries)[6].IsDir());
  EXPECT_EQ((*entries)[6].mode & 0777, 0700u);
  EXPECT_EQ((*entries)[0].size, 7);

  auto not_dir = fs->ReadDir("d/a");
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.status().message(), "readdir d/a: not a directory");
  // A failed listing is not a download.
  EXPECT_TRUE(capture_->Named("download").empty());
  auto home = fs->ReadDir("/");
  ASSERT_TRUE(home.ok());
  ASSERT_EQ(home->size(), 1u);
  EXPECT_EQ((*home)[0].name, "d");
}

TEST_F(FsTest, OpenHomeCreatesTheHomeBelowTheRootOnly) {
  ::umask(022);
  auto nested = OpenHome(root_, "team/ann");
  ASSERT_TRUE(nested.ok()) << nested.status().message();
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/team/ann").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((root_ + "/team").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // "." is the root itself.
  WriteText(root_ + "/top.txt", "top");
  auto at_root = OpenHome(root_, ".");
  ASSERT_TRUE(at_root.ok());
  auto fs = New(std::move(*at_root), testing::AllPerms(), base::Logger());
  EXPECT_TRUE(fs->Stat("top.txt").ok());

  // A link in the root can't carry the home outside it.
  ASSERT_EQ(::symlink(decoy_.c_str(), (root_ + "/out").c_str()), 0);
  auto before = DecoySnapshot();
  auto escaped = OpenHome(root_, "out/ann");
  ASSERT_FALSE(escaped.ok());
  EXPECT_TRUE(base::Is(escaped.status(), kErrPathEscapes)) << escaped.status().message();
  EXPECT_EQ(DecoySnapshot(), before);

  WriteText(root_ + "/file", "x");
  EXPECT_FALSE(OpenHome(root_, "file").ok());
  EXPECT_FALSE(OpenHome(top_ + "/missing", "ann").ok());
}

TEST_F(FsTest, ModesAndTimes) {
  ::umask(022);
  auto fs = Open(testing::AllPerms());
  struct stat st;
  ASSERT_TRUE(fs->Mkdir("zero", 0).ok());
  ASSERT_EQ(::stat(H("zero").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(fs->Mkdir("private", 02700).ok());
  ASSERT_EQ(::stat(H("private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto f = fs->OpenFile("new.txt", O_WRONLY | O_CREAT, 04777);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Close().ok());
  ASSERT_EQ(::stat(H("new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0666 mask, then the umask
  f = fs->OpenFile("nomode.txt", O_WRONLY | O_CREAT, 0111);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Close().ok());
  ASSERT_EQ(::stat(H("nomode.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Set-id bits never come through.
  ASSERT_TRUE(fs->Chmod("new.txt", 06755).ok());
  ASSERT_EQ(::stat(H("new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(fs->Chmod("/", 0750).ok());
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  auto atime = base::SysTime(std::chrono::seconds(1'000'000'000) + std::chrono::nanoseconds(5));
  auto mtime = base::SysTime(std::chrono::seconds(1'500'000'000));
  ASSERT_TRUE(fs->Chtimes("new.txt", atime, mtime).ok());
  auto info = fs->Stat("new.txt");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->atime, atime);
  EXPECT_EQ(info->mtime, mtime);
  EXPECT_TRUE(IsNotExist(fs->Chmod("missing", 0644)));
}

TEST_F(FsTest, StatFollowsLinksInsideTheHomeAndLstatDoesNot) {
  auto fs = Open(testing::AllPerms());
  ASSERT_EQ(::mkdir(H("d").c_str(), 0755), 0);
  WriteText(H("d/f.txt"), "four");
  ASSERT_EQ(::symlink("d/f.txt", H("top").c_str()), 0);
  ASSERT_EQ(::symlink("../d/f.txt", H("d/up").c_str()), 0);
  for (std::string_view p : {"top", "d/up", "d/f.txt"}) {
    auto st = fs->Stat(p);
    ASSERT_TRUE(st.ok()) << p << ": " << st.status().message();
    EXPECT_TRUE(st->IsRegular()) << p;
    EXPECT_EQ(st->size, 4) << p;
  }
  for (std::string_view p : {"top", "d/up"}) {
    auto st = fs->Lstat(p);
    ASSERT_TRUE(st.ok()) << p;
    EXPECT_TRUE(st->IsSymlink()) << p;
  }
  auto missing = fs->Stat("d/none");
  EXPECT_TRUE(IsNotExist(missing.status()));
  EXPECT_EQ(missing.status().message(), "stat d/none: no such file or directory");
}

TEST_F(FsTest, ClosingTheFsEndsOperationsButNotOpenFiles) {
  auto fs = Open(testing::AllPerms());
  WriteText(H("f.txt"), "data");
  auto f = fs->OpenFile("f.txt", O_RDONLY, 0);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(fs->Close().ok());
  auto st = fs->Stat("f.txt");
  EXPECT_TRUE(base::Is(st.status(), kErrClosed)) << st.status().message();
  EXPECT_TRUE(base::Is(fs->Mkdir("x", 0), kErrClosed));
  char buf[8];
  auto n = (*f)->ReadAt(buf, 0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "data");
  EXPECT_TRUE((*f)->Close().ok());
  EXPECT_EQ(fs->Name(), "tarnwick");
}

}  // namespace
}  // namespace varuzozor::vfs
