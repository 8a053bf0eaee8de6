#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vfs/test_util.h"
#include "vfs/vfs.h"

namespace varuzozor::vfs {
namespace {

using testing::FsTest;
using testing::ReadText;
using testing::WriteText;

class CountingMeter : public Meter {
 public:
  void Downloaded(int64_t n) override { down += n; }
  void Uploaded(int64_t n) override { up += n; }
  void FileDone() override { ++files; }
  std::atomic<int64_t> up{0}, down{0}, files{0};
};

std::shared_ptr<File> MustOpen(FS& fs, std::string_view name, int flags) {
  auto f = fs.OpenFile(name, flags, 0644);
  EXPECT_TRUE(f.ok()) << name << ": " << f.status().message();
  return f.ok() ? *f : nullptr;
}

TEST_F(FsTest, WithoutDeleteOldDataCantBeOverwrittenShortenedOrReplaced) {
  auto fs = Open(Perms{.Read = true, .Write = true, .List = true});
  WriteText(H("old.txt"), "original");  // 8 bytes: the floor

  auto trunc = fs->OpenFile("old.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_TRUE(IsPermission(trunc.status()));
  EXPECT_TRUE(IsPermission(fs->OpenFile("old.txt", O_WRONLY | O_TRUNC, 0).status()));
  // The same open of a new name simply creates it.
  auto fresh = MustOpen(*fs, "new.txt", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(fresh->WriteAt("abc", 0).ok());
  ASSERT_TRUE(fresh->WriteAt("A", 0).ok());  // its own data may be rewritten
  ASSERT_TRUE(fresh->Close().ok());

  auto f = MustOpen(*fs, "old.txt", O_RDWR);
  EXPECT_TRUE(IsPermission(f->WriteAt("X", 0).status()));
  EXPECT_TRUE(IsPermission(f->WriteAt("X", 7).status()));
  EXPECT_TRUE(IsPermission(f->Write("X").status()));  // position 0
  EXPECT_TRUE(IsPermission(f->Truncate(7)));
  ASSERT_TRUE(f->WriteAt("+tail", 8).ok());
  ASSERT_TRUE(f->WriteAt("T", 8).ok());  // above the floor
  ASSERT_EQ(*f->Seek(0, SEEK_END), 13);
  ASSERT_TRUE(f->Write("!").ok());
  ASSERT_TRUE(f->Truncate(8).ok());  // back to the floor, not below
  ASSERT_TRUE(f->Close().ok());

  auto app = MustOpen(*fs, "old.txt", O_WRONLY | O_APPEND);
  ASSERT_TRUE(app->Write("+more").ok());
  ASSERT_TRUE(app->Close().ok());

  capture_->Clear();
  EXPECT_TRUE(IsPermission(fs->Rename("new.txt", "old.txt")));
  auto denied = capture_->Named("denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].attrs["op"], "rename");
  EXPECT_EQ(denied[0].attrs["path"], "old.txt");  // the target

  EXPECT_TRUE(IsPermission(fs->Truncate("old.txt", 12)));
  EXPECT_TRUE(fs->Truncate("old.txt", 13).ok());
  EXPECT_TRUE(fs->Truncate("old.txt", 20).ok());
  EXPECT_EQ(ReadText(H("old.txt")), std::string("original+more") + std::string(7, '\0'));
  EXPECT_EQ(ReadText(H("new.txt")), "Abc");

  // With Delete the same requests replace data.
  auto owner = Open(testing::AllPerms());
  auto t = MustOpen(*owner, "old.txt", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(t->WriteAt("new", 0).ok());
  ASSERT_TRUE(t->Close().ok());
  EXPECT_TRUE(owner->Rename("new.txt", "old.txt").ok());
  EXPECT_TRUE(owner->Truncate("old.txt", 1).ok());
  EXPECT_EQ(ReadText(H("old.txt")), "A");
}

// Requests of one connection run concurrently; none of them, in any order,
// may remove data that existed when it started.
TEST_F(FsTest, FloorHoldsUnderConcurrentRequests) {
  auto fs = Open(Perms{.Read = true, .Write = true, .List = true});
  const std::string original(4096, 'o');
  WriteText(H("log.txt"), original);
  std::atomic<bool> stop{false};
  std::atomic<int> chunks{0};
  std::thread appender([&] {
    auto f = MustOpen(*fs, "log.txt", O_WRONLY | O_APPEND);
    for (int i = 0; i < 5000; ++i) {
      ASSERT_TRUE(f->Write(std::string(64, static_cast<char>('A' + i % 26))).ok());
      ++chunks;
    }
    ASSERT_TRUE(f->Close().ok());
    stop = true;
  });
  std::vector<std::thread> attackers;
  for (int t = 0; t < 2; ++t) {
    // Grow to just past the size seen a moment ago: a check-then-truncate
    // would cut what the appender adds between the check and the truncate.
    attackers.emplace_back([&] {
      while (!stop) {
        auto st = fs->Stat("log.txt");
        if (st.ok()) (void)fs->Truncate("log.txt", st->size + 1);
      }
    });
  }
  attackers.emplace_back([&] {
    while (!stop) {
      auto f = fs->OpenFile("log.txt", O_RDWR, 0);
      if (f.ok()) {
        (void)(*f)->WriteAt("X", 0);
        (void)(*f)->Truncate(0);
        (void)(*f)->Close();
      }
      (void)fs->OpenFile("log.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      auto other = fs->OpenFile("other", O_WRONLY | O_CREAT, 0644);
      if (other.ok()) (void)(*other)->Close();
      (void)fs->Rename("other", "log.txt");
    }
  });
  appender.join();
  for (auto& a : attackers) a.join();
  std::string got = ReadText(H("log.txt"));
  ASSERT_EQ(got.substr(0, original.size()), original);
  // Every appended chunk is still there, in order, whatever zeros growth
  // added between them.
  std::size_t pos = original.size();
  for (int i = 0; i < chunks; ++i) {
    while (pos < got.size() && got[pos] == '\0') ++pos;
    ASSERT_EQ(got.substr(pos, 64), std::string(64, static_cast<char>('A' + i % 26))) << i;
    pos += 64;
  }
}

TEST_F(FsTest, UploadLimitAllowsExactlyTheLimit) {
  auto fs = Open(testing::AllPerms());
  fs->SetMaxFileSize(10);

  auto ten = MustOpen(*fs, "ten", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(ten->Write("0123456789").ok());
  ASSERT_TRUE(ten->Close().ok());
  EXPECT_EQ(ReadText(H("ten")), "0123456789");

  auto eleven = MustOpen(*fs, "eleven", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(eleven->Write("01234").ok());
  auto over = eleven->WriteAt("567890", 5);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(base::Is(over.status(), kErrFileTooLarge));
  EXPECT_EQ(over.status().message(), "write eleven: file is larger than the upload limit");
  ASSERT_TRUE(eleven->Close().ok());
  // A file made by this upload is removed; its writes before the limit count.
  EXPECT_FALSE(std::filesystem::exists(H("eleven")));
  auto failed = capture_->Named("upload_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::Level::kWarn);
  EXPECT_EQ(failed[0].attrs["path"], "eleven");
  EXPECT_EQ(failed[0].attrs["bytes"], "5");
  EXPECT_EQ(failed[0].attrs["error"], "file is larger than the upload limit");
  ASSERT_EQ(capture_->Named("upload").size(), 1u);

  // Created by a plain create (no truncate, no exclusive): still this
  // upload's own file.
  auto made = MustOpen(*fs, "made", O_WRONLY | O_CREAT);
  EXPECT_FALSE(made->Write("01234567890").ok());
  ASSERT_TRUE(made->Close().ok());
  EXPECT_FALSE(std::filesystem::exists(H("made")));

  // An existing file keeps what it had; appending counts from its end.
  WriteText(H("keep"), "12345678");
  auto app = MustOpen(*fs, "keep", O_WRONLY | O_CREAT | O_APPEND);
  EXPECT_TRUE(app->Write("90").ok());
  EXPECT_TRUE(base::Is(app->Write("x").status(), kErrFileTooLarge));
  ASSERT_TRUE(app->Close().ok());
  EXPECT_EQ(ReadText(H("keep")), "1234567890");

  auto t = MustOpen(*fs, "keep", O_WRONLY);
  EXPECT_TRUE(t->Truncate(10).ok());
  base::Status big = t->Truncate(11);
  EXPECT_EQ(big.message(), "write keep: file is larger than the upload limit");
  ASSERT_TRUE(t->Close().ok());
  EXPECT_EQ(fs->Truncate("keep", 11).message(),
            "truncate keep: file is larger than the upload limit");
  EXPECT_TRUE(fs->Truncate("keep", 10).ok());
  // "eleven", "made", the append and the truncate each ran into the limit.
  EXPECT_EQ(capture_->Named("upload_failed").size(), 4u);
}

TEST_F(FsTest, AFailedUploadRemovesOnlyTheFileItMade) {
  auto fs = Open(testing::AllPerms());
  fs->SetMaxFileSize(4);
  auto first = MustOpen(*fs, "a.txt", O_WRONLY | O_CREAT | O_EXCL);
  EXPECT_FALSE(first->Write("too long").ok());
  // The name moves on and is reused before the failed upload closes.
  ASSERT_TRUE(fs->Rename("a.txt", "moved.txt").ok());
  auto second = MustOpen(*fs, "a.txt", O_WRONLY | O_CREAT);
  ASSERT_TRUE(second->Write("ok").ok());
  ASSERT_TRUE(second->Close().ok());
  ASSERT_TRUE(first->Close().ok());
  EXPECT_EQ(ReadText(H("a.txt")), "ok");
}

TEST_F(FsTest, OpenFileLimitRefusesThe257thOpen) {
  auto fs = Open(testing::AllPerms());
  ASSERT_EQ(::mkdir(H("d").c_str(), 0755), 0);
  std::vector<std::shared_ptr<File>> held;
  for (int i = 0; i < FS::kMaxOpenFiles; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    held.push_back(MustOpen(*fs, name, O_WRONLY | O_CREAT));
  }
  auto extra = fs->OpenFile("f0", O_RDONLY, 0);
  ASSERT_FALSE(extra.ok());
  EXPECT_TRUE(base::Is(extra.status(), kErrTooManyOpenFiles));
  EXPECT_EQ(extra.status().message(), "open f0: too many files open at once");
  EXPECT_TRUE(base::Is(fs->ReadDir("d").status(), kErrTooManyOpenFiles));

  ASSERT_TRUE(held.back()->Close().ok());
  ASSERT_TRUE(fs->ReadDir("d").ok());
  ASSERT_TRUE(fs->ReadDir("d").ok());  // listings give their slot back
  held.back() = MustOpen(*fs, "d", O_RDONLY);
  EXPECT_FALSE(fs->OpenFile("f1", O_RDONLY, 0).ok());
  held.clear();  // dropping a File closes it
  EXPECT_EQ(capture_->Named("upload").size(), static_cast<std::size_t>(FS::kMaxOpenFiles));
}

TEST_F(FsTest, ConcurrentClosesLogOnceAndFreeOneSlot) {
  auto fs = Open(testing::AllPerms());
  auto f = MustOpen(*fs, "up.txt", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(f->Write("data").ok());
  std::vector<std::thread> closers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    closers.emplace_back([&] {
      if (f->Close().ok()) ++ok;
    });
  }
  for (auto& t : closers) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(capture_->Named("upload").size(), 1u);
  EXPECT_TRUE(base::Is(f->Write("more").status(), kErrClosed));
  // Exactly one slot came back: 256 more opens fit, the next does not.
  std::vector<std::shared_ptr<File>> held;
  for (int i = 0; i < FS::kMaxOpenFiles; ++i) held.push_back(MustOpen(*fs, "up.txt", O_RDONLY));
  EXPECT_FALSE(fs->OpenFile("up.txt", O_RDONLY, 0).ok());
}

TEST_F(FsTest, TransfersAreMeteredAndFailuresReported) {
  auto fs = Open(testing::AllPerms());
  auto meter = std::make_shared<CountingMeter>();
  fs->SetMeter(meter);
  WriteText(H("src.txt"), "0123456789");
  ASSERT_EQ(::mkdir(H("d").c_str(), 0755), 0);

  auto up = MustOpen(*fs, "dst.txt", O_WRONLY | O_CREAT);
  ASSERT_TRUE(up->Write("abc").ok());
  ASSERT_TRUE(up->WriteAt("de", 3).ok());
  ASSERT_TRUE(up->Sync().ok());
  ASSERT_TRUE(up->Close().ok());
  auto down = MustOpen(*fs, "src.txt", O_RDONLY);
  char buf[4];
  ASSERT_EQ(*down->ReadAt(buf, 8), 2u);
  ASSERT_EQ(*down->Read(buf), 4u);
  ASSERT_TRUE(down->Close().ok());
  auto untouched = MustOpen(*fs, "src.txt", O_RDONLY);  // nothing read: still a download
  ASSERT_TRUE(untouched->Close().ok());
  auto dir = MustOpen(*fs, "d", O_RDONLY);  // folders are neither counted nor logged
  ASSERT_TRUE(dir->Close().ok());
  EXPECT_EQ(meter->up, 5);
  EXPECT_EQ(meter->down, 6);
  EXPECT_EQ(meter->files, 3);

  auto broken = MustOpen(*fs, "src.txt", O_RDONLY);
  ASSERT_EQ(*broken->Read(buf), 4u);
  broken->TransferError(base::Error("connection lost"));
  ASSERT_TRUE(broken->Close().ok());
  EXPECT_EQ(meter->files, 3);
  auto failed = capture_->Named("download_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attrs["bytes"], "4");
  EXPECT_EQ(failed[0].attrs["error"], "connection lost");
  auto downloads = capture_->Named("download");
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[1].attrs["bytes"], "0");
}

// A checksum reads through the same checks as a download (Read, regular
// files, confinement) but counts no traffic and logs no transfer.
TEST_F(FsTest, ChecksumReadsAreNeitherCountedNorLoggedAsDownloads) {
  auto fs = Open(testing::AllPerms());
  auto meter = std::make_shared<CountingMeter>();
  fs->SetMeter(meter);
  WriteText(H("src.txt"), "0123456789");
  ASSERT_EQ(::mkdir(H("d").c_str(), 0755), 0);
  char buf[16];
  auto sum = fs->OpenForChecksum("src.txt");
  ASSERT_TRUE(sum.ok()) << sum.status().message();
  ASSERT_EQ(*(*sum)->ReadAt(buf, 0), 10u);
  (*sum)->LogChecksum("sha256", 10);
  ASSERT_TRUE((*sum)->Close().ok());
  auto open = MustOpen(*fs, "src.txt", O_RDONLY);  // a handle of a download in progress
  ASSERT_EQ(*open->PeekAt(buf, 0), 10u);
  ASSERT_EQ(*open->ReadAt(buf, 8), 2u);
  ASSERT_TRUE(open->Close().ok());
  EXPECT_EQ(meter->down, 2);
  EXPECT_EQ(meter->files, 1);
  auto downloads = capture_->Named("download");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].attrs["bytes"], "2");
  auto sums = capture_->Named("checksum");
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_EQ(sums[0].attrs["path"], "src.txt");
  EXPECT_EQ(sums[0].attrs["algorithm"], "sha256");

  EXPECT_EQ(base::ErrnoOf(fs->OpenForChecksum("d").status()), EISDIR);
  ASSERT_EQ(::mkfifo(H("fifo").c_str(), 0644), 0);
  EXPECT_EQ(base::ErrnoOf(fs->OpenForChecksum("fifo").status()), EINVAL);
  EXPECT_TRUE(IsNotExist(fs->OpenForChecksum("missing").status()));
  auto list_only = Open(Perms{false, false, false, true});
  EXPECT_TRUE(IsPermission(list_only->OpenForChecksum("src.txt").status()));
}

TEST_F(FsTest, PositionedReadsAndWritesOverlapOnOneFile) {
  auto fs = Open(testing::AllPerms());
  auto f = MustOpen(*fs, "big.bin", O_RDWR | O_CREAT | O_TRUNC);
  constexpr int kThreads = 4, kBlocks = 64, kBlock = 4096;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = t; b < kBlocks; b += kThreads) {
        std::string block(kBlock, static_cast<char>('a' + b % 26));
        ASSERT_EQ(*f->WriteAt(block, int64_t{b} * kBlock), block.size());
        std::string back(kBlock, '\0');
        ASSERT_EQ(*f->ReadAt(back, int64_t{b} * kBlock), back.size());
        ASSERT_EQ(back, block);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(f->Close().ok());
  std::string all = ReadText(H("big.bin"));
  ASSERT_EQ(all.size(), std::size_t{kBlocks} * kBlock);
  for (int b = 0; b < kBlocks; ++b) {
    EXPECT_EQ(all[std::size_t(b) * kBlock], 'a' + b % 26) << b;
  }
  auto up = capture_->Named("upload");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].attrs["bytes"], std::to_string(kBlocks * kBlock));
}

TEST_F(FsTest, SendToMovesBytesStraightToASocket) {
  auto fs = Open(testing::AllPerms());
  auto meter = std::make_shared<CountingMeter>();
  fs->SetMeter(meter);
  WriteText(H("f.txt"), "hello world");
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto f = MustOpen(*fs, "f.txt", O_RDONLY);
  auto n = f->SendTo(sv[0], 6, 100);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 5u);
  char buf[16];
  ASSERT_EQ(::read(sv[1], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ(meter->down, 5);
  EXPECT_EQ(capture_->Named("download")[0].attrs["bytes"], "5");
  ::close(sv[0]);
  ::close(sv[1]);
}

// WriteFrom shares Write's rules; only how the bytes arrive differs.
TEST_F(FsTest, WriteFromTakesBytesFromAPipeUnderWritesRules) {
  auto fs = Open(Perms{.Read = true, .Write = true, .List = true});
  auto meter = std::make_shared<CountingMeter>();
  fs->SetMeter(meter);
  fs->SetMaxFileSize(12);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto fill = [&](std::string_view s) {
    ASSERT_EQ(::write(p[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  };
  auto drain = [&] {
    char buf[64];
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    while (::read(p[0], buf, sizeof buf) > 0) {
    }
    ::fcntl(p[0], F_SETFL, 0);
  };

  // At the position, after a seek: what REST before STOR does.
  auto f = MustOpen(*fs, "new.bin", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(f->CanWriteFrom());
  ASSERT_TRUE(f->Write("head-").ok());
  fill("spliced");
  auto n = f->WriteFrom(p[0], 7);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 7u);
  // Past the upload limit: refused before a byte moves.
  fill("!");
  EXPECT_TRUE(base::Is(f->WriteFrom(p[0], 1).status(), kErrFileTooLarge));
  drain();
  ASSERT_TRUE(f->Close().ok());
  EXPECT_FALSE(std::filesystem::exists(H("new.bin")));  // removed as Write's would be
  EXPECT_EQ(meter->up, 12);

  // A pipe holding fewer bytes than announced fails instead of waiting.
  auto g = MustOpen(*fs, "short.bin", O_WRONLY | O_CREAT | O_TRUNC);
  fill("abc");
  auto short_write = g->WriteFrom(p[0], 5);
  ASSERT_FALSE(short_write.ok());
  EXPECT_EQ(base::ErrnoOf(short_write.status()), EIO);
  ASSERT_TRUE(g->Close().ok());

  // Without Delete old data stays as it was; appended files can't splice.
  WriteText(H("old.txt"), "original");
  auto old = MustOpen(*fs, "old.txt", O_WRONLY);
  fill("X");
  EXPECT_TRUE(IsPermission(old->WriteFrom(p[0], 1).status()));
  drain();
  ASSERT_TRUE(old->Close().ok());
  EXPECT_EQ(ReadText(H("old.txt")), "original");
  auto app = MustOpen(*fs, "old.txt", O_WRONLY | O_APPEND);
  EXPECT_FALSE(app->CanWriteFrom());
  EXPECT_EQ(base::ErrnoOf(app->WriteFrom(p[0], 1).status()), EINVAL);
  ASSERT_TRUE(app->Close().ok());
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(FsTest, FolderReadsInPagesAndRewinds) {
  auto fs = Open(Perms{.List = true});
  ASSERT_EQ(::mkdir(H("d").c_str(), 0755), 0);
  for (int i = 0; i < 5; ++i) WriteText(H("d/e") + std::to_string(i), "x");
  auto d = MustOpen(*fs, "d", O_RDONLY);
  ASSERT_TRUE(d->IsDir());
  std::vector<std::size_t> pages;
  for (int i = 0; i < 4; ++i) pages.push_back(d->Readdir(2)->size());
  EXPECT_EQ(pages, (std::vector<std::size_t>{2, 2, 1, 0}));
  ASSERT_EQ(*d->Seek(0, SEEK_SET), 0);
  EXPECT_EQ(d->Readdir(0)->size(), 5u);
  EXPECT_EQ(d->Stat()->name, "d");
  ASSERT_TRUE(d->Close().ok());
  EXPECT_TRUE(capture_->Events().empty());
}

}  // namespace
}  // namespace varuzozor::vfs
