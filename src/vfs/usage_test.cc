#include "vfs/usage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>
#include <filesystem>
#include <functional>
#include <string>

#include "vfs/test_util.h"
#include "vfs/vfs.h"

namespace varuzozor::vfs {
namespace {

using testing::FsTest;
using testing::ReadText;
using testing::WriteText;

class QuotaTest : public FsTest {
 protected:
  // An FS on the home that counts into the book's record of "home".
  std::shared_ptr<FS> OpenCounted(Quota quota, Perms perms = testing::AllPerms()) {
    auto fs = Open(perms);
    fs->SetQuota(book_.For(root_, "home"), quota, "ann");
    return fs;
  }
  Usage::Snapshot Now() { return book_.For(root_, "home")->Get(); }
  // Scans now and returns what the record then says.
  Usage::Snapshot Scanned() {
    EXPECT_TRUE(book_.ScanNow(root_, "home").ok());
    return Now();
  }
  std::shared_ptr<File> MustOpen(FS& fs, std::string_view name, int flags) {
    auto f = fs.OpenFile(name, flags, 0644);
    EXPECT_TRUE(f.ok()) << name << ": " << f.status().message();
    return f.ok() ? *f : nullptr;
  }

  std::shared_ptr<testing::Capture> book_log_ = std::make_shared<testing::Capture>();
  UsageBook book_{base::Logger(book_log_)};
};

TEST_F(QuotaTest, AnUploadPastTheQuotaFailsBeforeTheByteThatPassesIt) {
  auto fs = OpenCounted(Quota{10, 0});
  WriteText(H("old"), "1234");  // made outside the FS: only a scan sees it
  EXPECT_EQ(Scanned().bytes, 4);

  auto f = MustOpen(*fs, "up", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(f->WriteAt("abc", 0).ok());
  ASSERT_TRUE(f->WriteAt("def", 3).ok());  // exactly at the quota
  // Overwriting what the file already holds costs nothing.
  ASSERT_TRUE(f->WriteAt("ABC", 0).ok());
  auto over = f->WriteAt("g", 6);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(base::Is(over.status(), kErrQuotaExceeded));
  EXPECT_EQ(over.status().message(), "write up: quota exceeded");
  EXPECT_FALSE(f->WriteAt("gh", 6).ok());  // refused again, logged once
  EXPECT_EQ(ReadText(H("up")), "ABCdef");
  EXPECT_EQ(Now().bytes, 10);
  ASSERT_TRUE(f->Close().ok());

  // As with the upload limit: a file this upload made is removed, and its
  // space given back.
  EXPECT_FALSE(std::filesystem::exists(H("up")));
  EXPECT_EQ(Now().bytes, 4);
  EXPECT_EQ(Now().files, 1);
  auto events = capture_->Named("quota_exceeded");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].attrs["account"], "ann");
  EXPECT_EQ(events[0].attrs["path"], "up");
  EXPECT_EQ(events[0].attrs["usage"], "10");
  EXPECT_EQ(events[0].attrs["quota"], "10");
  auto failed = capture_->Named("upload_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attrs["error"], "quota exceeded");

  // An existing file opened without truncating keeps what it had.
  auto app = MustOpen(*fs, "old", O_WRONLY | O_APPEND);
  ASSERT_TRUE(app->Write("567890").ok());
  EXPECT_TRUE(base::Is(app->Write("x").status(), kErrQuotaExceeded));
  ASSERT_TRUE(app->Close().ok());
  EXPECT_EQ(ReadText(H("old")), "1234567890");
  EXPECT_EQ(Now().bytes, 10);
  EXPECT_EQ(Scanned().bytes, 10);
}

TEST_F(QuotaTest, OverwriteTruncateDeleteAndRenameGiveSpaceBack) {
  auto fs = OpenCounted(Quota{100, 0});
  auto put = [&](std::string_view name, std::string_view data) {
    auto f = MustOpen(*fs, name, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f->Write(data).ok()) << name;
    ASSERT_TRUE(f->Close().ok());
  };
  put("a", std::string(40, 'a'));
  put("b", std::string(30, 'b'));
  EXPECT_EQ(Now().bytes, 70);
  EXPECT_EQ(Now().files, 2);

  put("a", std::string(10, 'A'));  // the overwrite gives 40 back, takes 10
  EXPECT_EQ(Now().bytes, 40);
  EXPECT_EQ(Now().files, 2);

  // Shrinking gives back; growing past the quota is refused.
  ASSERT_TRUE(fs->Truncate("b", 5).ok());
  EXPECT_EQ(Now().bytes, 15);
  base::Status grow = fs->Truncate("b", 91);
  EXPECT_TRUE(base::Is(grow, kErrQuotaExceeded)) << grow.message();
  EXPECT_EQ(Now().bytes, 15);
  ASSERT_TRUE(fs->Truncate("b", 90).ok());
  EXPECT_EQ(Now().bytes, 100);
  auto f = MustOpen(*fs, "b", O_WRONLY);
  EXPECT_TRUE(base::Is(f->Truncate(91), kErrQuotaExceeded));
  ASSERT_TRUE(f->Truncate(20).ok());
  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ(Now().bytes, 30);

  // A rename moves nothing; one that replaces a file frees that file.
  ASSERT_TRUE(fs->Rename("a", "a2").ok());
  EXPECT_EQ(Now().bytes, 30);
  ASSERT_TRUE(fs->Rename("a2", "b").ok());
  EXPECT_EQ(Now().bytes, 10);
  EXPECT_EQ(Now().files, 1);

  // Folders need room of their own (an account on the same home with a
  // larger quota makes them).
  auto big = OpenCounted(Quota{100 + 2 * kFolderBytes, 0});
  ASSERT_TRUE(big->MkdirAll("d/e", 0).ok());
  auto put_big = [&](std::string_view name, std::string_view data) {
    auto f = MustOpen(*big, name, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f->Write(data).ok()) << name;
    ASSERT_TRUE(f->Close().ok());
  };
  put_big("d/e/x", "12345");
  put_big("d/y", "123");
  EXPECT_EQ(Now().files, 5);
  EXPECT_EQ(Now().bytes, 18 + 2 * kFolderBytes);
  ASSERT_TRUE(fs->Remove("b").ok());
  ASSERT_TRUE(fs->RemoveAll("d").ok());
  EXPECT_EQ(Now().bytes, 0);
  EXPECT_EQ(Now().files, 0);
  EXPECT_EQ(Scanned().bytes, 0);
}

TEST_F(QuotaTest, FileCountQuotaRefusesOnlyNewFiles) {
  auto fs = OpenCounted(Quota{0, 2});
  for (const char* name : {"one", "two"}) {
    auto f = MustOpen(*fs, name, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f->Close().ok());
  }
  auto third = fs->OpenFile("three", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(base::Is(third.status(), kErrQuotaExceeded));
  EXPECT_EQ(third.status().message(), "open three: quota exceeded");
  EXPECT_FALSE(std::filesystem::exists(H("three")));
  auto events = capture_->Named("quota_exceeded");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].attrs["unit"], "files");
  EXPECT_EQ(events[0].attrs["usage"], "2");
  // Replacing an existing file makes no new one.
  auto again = MustOpen(*fs, "two", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(again->Write("x").ok());
  ASSERT_TRUE(again->Close().ok());
  EXPECT_FALSE(fs->OpenFile("two", O_WRONLY | O_CREAT | O_EXCL, 0644).ok());
  ASSERT_TRUE(fs->Remove("one").ok());
  auto now = MustOpen(*fs, "three", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_TRUE(now->Close().ok());
  EXPECT_EQ(Now().files, 2);
}

TEST_F(QuotaTest, AccountsSharingAHomeShareItsUsage) {
  auto ann = OpenCounted(Quota{10, 0});
  auto bob_home = OpenHome(root_, "home");
  ASSERT_TRUE(bob_home.ok());
  auto bob = New(std::move(*bob_home), testing::AllPerms(), base::Logger(capture_));
  bob->SetQuota(book_.For(root_, "home"), Quota{20, 0}, "bob");

  auto a = MustOpen(*ann, "a", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(a->Write("12345678").ok());
  ASSERT_TRUE(a->Close().ok());
  auto b = MustOpen(*bob, "b", O_WRONLY | O_CREAT | O_TRUNC);
  // Bob's own quota is larger: he may go on where Ann may not.
  ASSERT_TRUE(b->Write("12345678").ok());
  ASSERT_TRUE(b->Close().ok());
  EXPECT_EQ(Now().bytes, 16);
  auto more = MustOpen(*ann, "c", O_WRONLY | O_CREAT | O_TRUNC);
  EXPECT_TRUE(base::Is(more->Write("x").status(), kErrQuotaExceeded));
  ASSERT_TRUE(more->Close().ok());
  // Bob deletes Ann's file: the space is hers again.
  ASSERT_TRUE(bob->Remove("a").ok());
  auto now = MustOpen(*ann, "c", O_WRONLY | O_CREAT | O_TRUNC);
  EXPECT_TRUE(now->Write("x").ok());
  ASSERT_TRUE(now->Close().ok());
  EXPECT_EQ(Now().bytes, 9);
}

// Two sessions of one account share the home's usage. Whichever way one of
// them empties a file that the other holds open, what the other writes
// afterwards is charged again: the shrink and the rewrite can't be repeated
// to store more than the quota.
TEST_F(QuotaTest, AFileShrunkUnderAnOpenHandleIsChargedAgain) {
  constexpr int64_t kQuota = 1000;
  const std::string data(kQuota, 'x');
  using Shrink = std::function<void(FS& other)>;
  const std::vector<std::pair<std::string, Shrink>> shrinks = {
      {"truncate by path", [](FS& other) { ASSERT_TRUE(other.Truncate("f", 0).ok()); }},
      {"open with O_TRUNC",
       [this](FS& other) { ASSERT_TRUE(MustOpen(other, "f", O_WRONLY | O_TRUNC)->Close().ok()); }},
      {"truncate of a handle",
       [this](FS& other) {
         auto g = MustOpen(other, "f", O_WRONLY);
         ASSERT_TRUE(g->Truncate(0).ok());
         ASSERT_TRUE(g->Close().ok());
       }},
  };
  for (const auto& [how, shrink] : shrinks) {
    SCOPED_TRACE(how);
    ASSERT_TRUE(book_.ScanNow(root_, "home").ok());
    auto ann = OpenCounted(Quota{kQuota + 1, 0});
    auto bob = OpenCounted(Quota{kQuota + 1, 0});
    auto put = MustOpen(*ann, "f", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(put->Write(data).ok());
    ASSERT_TRUE(put->Close().ok());

    // Open without truncating (SFTP OPEN without TRUNC; FTP REST 1 + STOR).
    auto f = MustOpen(*ann, "f", O_WRONLY);
    ASSERT_TRUE(f->Seek(1, SEEK_SET).ok());
    for (int round = 0; round < 3; ++round) {
      shrink(*bob);
      EXPECT_EQ(Now().bytes, 0);
      ASSERT_TRUE(f->WriteAt(data, 0).ok());
      EXPECT_EQ(Now().bytes, kQuota);
      // The quota is full: another file can't take the space again.
      auto g = MustOpen(*bob, "g", O_WRONLY | O_CREAT | O_TRUNC);
      EXPECT_TRUE(g->Write("x").ok());
      EXPECT_TRUE(base::Is(g->Write("yz").status(), kErrQuotaExceeded));
      ASSERT_TRUE(g->Close().ok());
      EXPECT_FALSE(std::filesystem::exists(H("g")));  // a refused upload goes
    }
    ASSERT_TRUE(f->Close().ok());
    EXPECT_EQ(Now().bytes, kQuota);
    EXPECT_EQ(Scanned().bytes, kQuota);
    ASSERT_TRUE(ann->Remove("f").ok());
  }
}

// A file removed (or replaced by a rename) while open keeps taking space
// until its last close; emptying it through the open handle then gives
// nothing back twice.
TEST_F(QuotaTest, AFileRemovedWhileOpenCountsUntilItsLastClose) {
  auto ann = OpenCounted(Quota{100, 0});
  auto bob = OpenCounted(Quota{100, 0});
  for (bool by_rename : {false, true}) {
    SCOPED_TRACE(by_rename ? "replaced by rename" : "removed");
    auto f = MustOpen(*ann, "f", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f->Write(std::string(60, 'a')).ok());
    if (by_rename) {
      ASSERT_TRUE(MustOpen(*bob, "n", O_WRONLY | O_CREAT | O_TRUNC)->Close().ok());
      ASSERT_TRUE(bob->Rename("n", "f").ok());
    } else {
      ASSERT_TRUE(bob->Remove("f").ok());
    }
    EXPECT_EQ(Now().bytes, 60);
    EXPECT_EQ(Now().files, by_rename ? 1 : 0);
    ASSERT_TRUE(f->Truncate(0).ok());
    ASSERT_TRUE(f->WriteAt(std::string(60, 'b'), 0).ok());
    EXPECT_TRUE(base::Is(f->WriteAt(std::string(50, 'c'), 60).status(), kErrQuotaExceeded));
    // A scan can't see the open file, and keeps it counted all the same.
    EXPECT_EQ(Scanned().bytes, 60);
    ASSERT_TRUE(f->Close().ok());
    EXPECT_EQ(Now().bytes, 0);
    EXPECT_EQ(Now().files, by_rename ? 1 : 0);
    EXPECT_EQ(Scanned().bytes, 0);
    if (by_rename) {
      ASSERT_TRUE(bob->Remove("f").ok());
    }
  }
}

// Folders are entries and blocks: making them fills the quota like files
// do, and removing them, one by one or with what they hold, gives it back.
TEST_F(QuotaTest, FoldersCountAsEntriesAndBlocks) {
  {
    auto fs = OpenCounted(Quota{0, 5});
    auto f = MustOpen(*fs, "file", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f->Close().ok());
    int made = 0;
    for (const char* name : {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"}) {
      made += fs->Mkdir(name, 0).ok();
    }
    EXPECT_EQ(made, 4);
    EXPECT_FALSE(std::filesystem::exists(H("d4")));
    base::Status over = fs->Mkdir("more", 0);
    EXPECT_TRUE(base::Is(over, kErrQuotaExceeded)) << over.message();
    EXPECT_EQ(over.message(), "mkdir more: quota exceeded");
    EXPECT_TRUE(base::Is(fs->MkdirAll("d0/x/y", 0), kErrQuotaExceeded));
    EXPECT_FALSE(fs->OpenFile("d0/f", O_WRONLY | O_CREAT | O_TRUNC, 0644).ok());
    auto events = capture_->Named("quota_exceeded");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].attrs["unit"], "files");
    EXPECT_EQ(events[0].attrs["path"], "d4");
    // A failed mkdir takes nothing.
    EXPECT_FALSE(fs->Mkdir("d0", 0).ok());
    EXPECT_EQ(Now().files, 5);
    EXPECT_EQ(Now().bytes, 4 * kFolderBytes);
    ASSERT_TRUE(fs->Remove("d3").ok());
    ASSERT_TRUE(fs->Rename("d2", "d1").ok());  // replaces the empty d1
    EXPECT_EQ(Now().files, 3);
    EXPECT_EQ(Scanned().files, 3);
    ASSERT_TRUE(fs->RemoveAll("d0").ok());
    ASSERT_TRUE(fs->RemoveAll("d1").ok());
    ASSERT_TRUE(fs->Remove("file").ok());
    EXPECT_EQ(Now().files, 0);
    EXPECT_EQ(Now().bytes, 0);
  }
  auto fs = OpenCounted(Quota{3 * kFolderBytes, 0});
  ASSERT_TRUE(fs->MkdirAll("a/b", 0).ok());
  EXPECT_TRUE(base::Is(fs->MkdirAll("a/c/d", 0), kErrQuotaExceeded));
  EXPECT_TRUE(std::filesystem::exists(H("a/c")));  // made before the quota was reached
  EXPECT_TRUE(base::Is(fs->Mkdir("e", 0), kErrQuotaExceeded));
  EXPECT_EQ(capture_->Named("quota_exceeded").back().attrs["unit"], "bytes");
  EXPECT_EQ(Now().bytes, 3 * kFolderBytes);
  EXPECT_EQ(Scanned().bytes, 3 * kFolderBytes);
  ASSERT_TRUE(fs->RemoveAll("a").ok());
  EXPECT_EQ(Now().bytes, 0);
  EXPECT_EQ(Now().files, 0);
}

// However deep the folders go, the scan counts them all (with a bounded
// number of descriptors); a scan that fails says so and keeps saying so
// until one succeeds.
TEST_F(QuotaTest, ScanFinishesDeepTreesAndReportsFailures) {
  OpenCounted(Quota{1, 0});
  constexpr int kDepth = 300;
  std::string deep = H("");
  for (int i = 0; i < kDepth; ++i) {
    deep += "/d";
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << i;
    if (i == 150) WriteText(deep + "/mid", "12");
  }
  WriteText(deep + "/bottom", "12345");
  ASSERT_EQ(::mkdir(H("d/side").c_str(), 0755), 0);  // walked after climbing back
  WriteText(H("d/side/f"), "1");
  // The walk holds a bounded number of descriptors, not one per level.
  int open_now = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++open_now;
  }
  struct rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit tight = was;
  tight.rlim_cur = open_now + 40;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  base::Status scan = book_.ScanNow(root_, "home");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_TRUE(scan.ok()) << scan.message();
  Usage::Snapshot s = Now();
  EXPECT_EQ(s.files, kDepth + 1 + 3);
  EXPECT_EQ(s.bytes, (kDepth + 1) * kFolderBytes + 8);
  EXPECT_TRUE(s.scan_error.empty());

  // A home that can't be read: the running count stays, marked as unsure.
  auto& usage = *book_.For(root_, "home");
  usage.Add(-s.bytes, -s.files);
  const std::string other = top_ + "/other";
  ASSERT_EQ(::rename(home_.c_str(), other.c_str()), 0);
  WriteText(home_, "not a folder");
  EXPECT_FALSE(book_.ScanNow(root_, "home").ok());
  EXPECT_FALSE(Now().scan_error.empty());
  auto failed = book_log_->Named("usage_scan_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attrs["home"], "home");
  ASSERT_EQ(::unlink(home_.c_str()), 0);
  ASSERT_EQ(::rename(other.c_str(), home_.c_str()), 0);
  s = Scanned();
  EXPECT_TRUE(s.scan_error.empty());
  EXPECT_EQ(s.files, kDepth + 1 + 3);
}

TEST_F(QuotaTest, ParallelUploadsNeverPassTheQuotaTogether) {
  constexpr int kUploads = 8, kChunk = 1000;
  auto fs = OpenCounted(Quota{20 * kChunk, 0});
  std::vector<std::thread> uploads;
  for (int u = 0; u < kUploads; ++u) {
    uploads.emplace_back([&, u] {
      auto f = MustOpen(*fs, "up" + std::to_string(u), O_WRONLY | O_CREAT | O_TRUNC);
      const std::string chunk(kChunk, 'x');
      // Pipelined writes of one file at increasing offsets, as SFTP sends them.
      for (int i = 0; i < 10; ++i) {
        (void)f->WriteAt(chunk, int64_t{i} * kChunk);
      }
      (void)f->Close();
    });
  }
  for (auto& t : uploads) t.join();
  // Refused uploads removed their files; what is left is what was counted,
  // and within the quota.
  const int64_t counted = Now().bytes;
  EXPECT_LE(counted, 20 * kChunk);
  EXPECT_EQ(Scanned().bytes, counted);
}

TEST_F(QuotaTest, ScanFixesDriftAndKeepsChangesMadeMeanwhile) {
  auto fs = OpenCounted(Quota{1000, 0});
  ASSERT_EQ(::mkdir(H("sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(H("sub/deeper").c_str(), 0755), 0);
  WriteText(H("sub/deeper/f"), "123456");
  WriteText(H("g"), "12");
  // Neither a link nor what lies outside the home is counted.
  ASSERT_EQ(::symlink(decoy_.c_str(), H("out").c_str()), 0);
  ASSERT_EQ(::symlink("g", H("g-link").c_str()), 0);
  Usage::Snapshot s = Scanned();
  EXPECT_EQ(s.bytes, 8 + 2 * kFolderBytes);
  EXPECT_EQ(s.files, 4);  // two files, two folders
  EXPECT_TRUE(s.scanned.has_value());
  EXPECT_FALSE(s.scanning);

  // A change that happens while a scan runs survives the scan's result.
  auto usage = book_.For(root_, "home");
  usage->BeginScan();
  usage->Add(5, 1);
  usage->EndScan(Tally{8, 2}, base::SysTime{});
  EXPECT_EQ(Now().bytes, 13);
  EXPECT_EQ(Now().files, 3);

  // A home missing on disk is empty; the background scan gets there too.
  book_.Scan(root_, {"home", "nobody"});
  book_.WaitIdle();
  EXPECT_EQ(Now().bytes, 8 + 2 * kFolderBytes);
  ASSERT_NE(book_.Find(root_, "nobody"), nullptr);
  EXPECT_EQ(book_.Find(root_, "nobody")->Get().files, 0);
  EXPECT_EQ(book_.Find(root_, "else"), nullptr);
}

// The scan of a large home stays far from its budget (two seconds for
// 100,000 files); the bound is loose, for shared and busy test hosts, and
// catches only a scan that went quadratic or stats every entry twice.
TEST_F(QuotaTest, ScanOfManyFilesIsQuick) {
  constexpr int kFolders = 100, kPerFolder = 200;
  OpenCounted(Quota{1, 0});
  for (int d = 0; d < kFolders; ++d) {
    std::string dir = H("d" + std::to_string(d));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (int i = 0; i < kPerFolder; ++i) {
      int fd = ::open((dir + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
    }
  }
  auto start = std::chrono::steady_clock::now();
  Usage::Snapshot s = Scanned();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(s.files, kFolders * (kPerFolder + 1));
  EXPECT_EQ(s.bytes, kFolders * (kPerFolder + kFolderBytes));
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace varuzozor::vfs
