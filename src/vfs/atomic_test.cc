// Atomic uploads: nothing appears under a name until its upload ends cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vfs/path.h"
#include "vfs/test_util.h"
#include "vfs/vfs.h"

namespace varuzozor::vfs {
namespace {

using testing::FsTest;
using testing::ReadText;
using testing::WriteText;

// Opens homes in atomic mode and reads the disk past the FS, so the tests see what another process
// would see while an upload is still open.
class AtomicTest : public FsTest {
 protected:
  // Each call replaces capture_ and fs_, so the events a test counts are those of the file system
  // opened last.
  std::shared_ptr<FS> OpenAtomic(Perms perms, const std::string& home = "home") {
    auto h = OpenHome(root_, home, UploadMode::kAtomic);
    EXPECT_TRUE(h.ok()) << h.status().message();
    capture_ = std::make_shared<testing::Capture>();
    fs_ = New(std::move(*h), perms, base::Logger(capture_));
    return fs_;
  }
  // A failed open is reported but does not stop the test; the caller then gets null.
  std::shared_ptr<File> MustOpen(FS& fs, std::string_view name, int flags) {
    auto f = fs.OpenFile(name, flags, 0644);
    EXPECT_TRUE(f.ok()) << name << ": " << f.status().message();
    return f.ok() ? *f : nullptr;
  }
  // What the partial folder holds: nothing once every upload has ended.
  std::vector<std::string> Partial() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code the iterator does not throw when the folder is missing, so a missing
    // folder counts as an empty one.
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/" + kPartialDir, ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  std::vector<std::string> HomeNames() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(home_)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
};

TEST_F(AtomicTest, AnUploadAppearsUnderItsNameOnlyWhenItIsClosed) {
  auto fs = OpenAtomic(testing::AllPerms());
  WriteText(H("old.txt"), "old");
  for (const char* name : {"new.txt", "old.txt"}) {
    SCOPED_TRACE(name);
    const std::string before = ReadText(H(name));
    // The names are counted so that a temporary file in the home would be noticed, whatever it was
    // called.
    const std::size_t names = HomeNames().size();
    auto f = MustOpen(*fs, name, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f->Write("fresh ").ok());
    // "fresh " is 6 bytes long, so offset 6 continues right behind it and mixes both ways of
    // writing in one upload.
    ASSERT_TRUE(f->WriteAt("content", 6).ok());
    // Others see the old file, or nothing, and no name of the upload.
    EXPECT_EQ(ReadText(H(name)), before);
    // The staged data has no name in the partial folder either while the upload is open.
    EXPECT_TRUE(Partial().empty());
    EXPECT_EQ(HomeNames().size(), names);
    EXPECT_TRUE(capture_->Named("upload").empty());
    ASSERT_TRUE(f->Close().ok());
    EXPECT_EQ(ReadText(H(name)), "fresh content");
    EXPECT_EQ(capture_->Named("upload").size(), 1u);
    // Without this the second pass would find two "upload" events instead of one.
    capture_->Clear();
  }
  // A new file gets the mode asked for under the umask; a replaced one keeps its own.
  ASSERT_EQ(::chmod(H("old.txt").c_str(), 0600), 0);
  auto again = MustOpen(*fs, "old.txt", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(again->Close().ok());
  // The umask can only be read by setting it, so it is set to 0 for a moment and put back at once.
  // It belongs to the whole process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(H("new.txt").c_str(), &st), 0);
  // With a umask of 022 this expects 0644, with 077 it expects 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  ASSERT_EQ(::stat(H("old.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicTest, ABrokenUploadPublishesNothingAndKeepsTheOldFile) {
  // Each ending gets an upload that already holds "new" and must finish it without publishing.
  const std::vector<std::pair<std::string, std::function<void(FS&, std::shared_ptr<File>&)>>>
      endings = {
          {"transfer error",
           [](FS&, std::shared_ptr<File>& f) {
             // Close returns ok after a transfer error although nothing is published, so its
             // status alone does not tell that the file is there.
             f->TransferError(base::Error("connection lost"));
             EXPECT_TRUE(f->Close().ok());
           }},
          {"dropped without a close", [](FS&, std::shared_ptr<File>& f) { f.reset(); }},
          {"past the upload limit",
           [](FS& fs, std::shared_ptr<File>& f) {
             // The limit is set after the file was opened and still holds for it: nine bytes do
             // not fit into 8, and the refused write spoils the whole upload, including the "new"
             // already written.
             fs.SetMaxFileSize(8);
             EXPECT_FALSE(f->Write("123456789").ok());
             EXPECT_TRUE(f->Close().ok());
           }},
      };
  for (const auto& [why, end] : endings) {
    // The first flags start from an empty file, the second from a copy of the old one; both must
    // leave the old content alone.
    for (int flags : {O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_APPEND}) {
      SCOPED_TRACE(why + (flags & O_APPEND ? " (append)" : " (replace)"));
      auto fs = OpenAtomic(testing::AllPerms());
      WriteText(H("keep.txt"), "old");
      auto f = MustOpen(*fs, "keep.txt", flags);
      ASSERT_TRUE(f->Write("new").ok());
      // O_EXCL needs a free name, so this open would also fail if an earlier pass had left
      // made.txt behind.
      auto made = MustOpen(*fs, "made.txt", O_WRONLY | O_CREAT | O_EXCL);
      ASSERT_TRUE(made->Write("x").ok());
      made->TransferError(base::Error("connection lost"));
      ASSERT_TRUE(made->Close().ok());
      end(*fs, f);
      EXPECT_EQ(ReadText(H("keep.txt")), "old");
      EXPECT_FALSE(std::filesystem::exists(H("made.txt")));
      EXPECT_TRUE(Partial().empty());
      EXPECT_TRUE(capture_->Named("upload").empty());
      // One event is for keep.txt and one for made.txt; the capture is new in each pass.
      EXPECT_EQ(capture_->Named("upload_failed").size(), 2u);
    }
  }
}

// Appending and writing inside an existing file work on a copy: readers see
// the old content until the close, which then shows all of it at once.
TEST_F(AtomicTest, WritesIntoAnExistingFileWorkOnACopy) {
  for (bool del : {true, false}) {
    SCOPED_TRACE(del ? "with Delete" : "without Delete");
    auto fs = OpenAtomic(Perms{.Read = true, .Write = true, .Delete = del, .List = true});
    WriteText(H("log.txt"), "hello");
    // Opened before any upload, this descriptor stays on the first file even after the name has
    // moved on to its replacements.
    int reader = ::open(H("log.txt").c_str(), O_RDONLY | O_CLOEXEC);
    auto app = MustOpen(*fs, "log.txt", O_WRONLY | O_APPEND);
    ASSERT_TRUE(app->Write(" world").ok());
    EXPECT_EQ(ReadText(H("log.txt")), "hello");
    // Succeeds without Delete too, because the copy replaces the very file it was made from.
    ASSERT_TRUE(app->Close().ok());
    EXPECT_EQ(ReadText(H("log.txt")), "hello world");

    auto at = MustOpen(*fs, "log.txt", O_RDWR);
    // The floor rule holds on the copy as on the file.
    EXPECT_EQ(IsPermission(at->WriteAt("J", 0).status()), !del);
    // Offset 11 is the end of "hello world", so this only adds and is allowed with either set of
    // permissions.
    ASSERT_TRUE(at->WriteAt("!", 11).ok());
    char buf[16] = {};
    // The upload reads its own staged copy before the close: 11 copied bytes and the new one make
    // 12.
    ASSERT_EQ(*at->ReadAt(std::span<char>(buf, sizeof buf), 0), 12u);
    ASSERT_TRUE(at->Close().ok());
    EXPECT_EQ(ReadText(H("log.txt")), del ? "Jello world!" : "hello world!");
    // One who had the file open still reads what it had.
    char old[16] = {};
    EXPECT_EQ(::pread(reader, old, sizeof old, 0), 5);
    ::close(reader);
    EXPECT_TRUE(Partial().empty());
  }
}

// Replacing needs Delete, also when the name was taken while the upload ran.
TEST_F(AtomicTest, DeleteIsAskedAgainWhenTheUploadIsPublished) {
  auto fs = OpenAtomic(Perms{.Read = true, .Write = true, .List = true});
  // The name is still free here, so the open needs no Delete; the file that takes it appears only
  // after the write.
  auto f = MustOpen(*fs, "race.txt", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(f->Write("mine").ok());
  WriteText(H("race.txt"), "theirs");
  // The refusal can only come from Close, as the conflict did not exist when the file was opened.
  base::Status st = f->Close();
  EXPECT_TRUE(IsPermission(st)) << st.message();
  EXPECT_EQ(ReadText(H("race.txt")), "theirs");
  auto failed = capture_->Named("upload_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attrs["path"], "race.txt");
  EXPECT_TRUE(capture_->Named("upload").empty());

  // A copy may replace only the file it was made of.
  WriteText(H("app.txt"), "base");
  auto app = MustOpen(*fs, "app.txt", O_WRONLY | O_APPEND);
  ASSERT_TRUE(app->Write("+more").ok());
  // The name app.txt stays taken, but now by another file than the one copied. What counts is the
  // identity of the file, not that the name exists.
  ASSERT_EQ(::rename(H("race.txt").c_str(), H("app.txt").c_str()), 0);
  EXPECT_TRUE(IsPermission(app->Close()));
  EXPECT_EQ(ReadText(H("app.txt")), "theirs");

  // With Delete the last upload to close wins.
  auto owner = OpenAtomic(testing::AllPerms());
  // The rename above freed race.txt, so this upload starts on a free name like the first one and
  // differs from it only in having Delete.
  auto g = MustOpen(*owner, "race.txt", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(g->Write("mine").ok());
  WriteText(H("race.txt"), "theirs");
  ASSERT_TRUE(g->Close().ok());
  EXPECT_EQ(ReadText(H("race.txt")), "mine");
  EXPECT_TRUE(Partial().empty());
}

TEST_F(AtomicTest, StagedUploadsCountInTheQuotaWhileTheyExist) {
  UsageBook book;
  auto fs = OpenAtomic(testing::AllPerms());
  // The limit is 130 bytes; the 0 leaves the number of files unlimited.
  fs->SetQuota(book.For(root_, "home"), Quota{130, 0}, "ann");
  // Asks the book anew each time, which shows that the file system and the book share one count
  // for the home.
  auto usage = [&] { return book.For(root_, "home")->Get(); };
  auto a = MustOpen(*fs, "a", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(a->Write(std::string(60, 'a')).ok());
  EXPECT_EQ(usage().bytes, 60);
  EXPECT_EQ(usage().files, 1);
  auto b = MustOpen(*fs, "b", O_WRONLY | O_CREAT | O_TRUNC);
  // 60 bytes are staged by the open upload of a, and 80 more would make 140, over the 130.
  EXPECT_TRUE(base::Is(b->Write(std::string(80, 'b')).status(), kErrQuotaExceeded));
  // The failed write spoils b, so closing it publishes nothing and gives back its place in the
  // count.
  ASSERT_TRUE(b->Close().ok());
  ASSERT_TRUE(a->Close().ok());
  EXPECT_EQ(usage().bytes, 60);
  EXPECT_EQ(usage().files, 1);

  // A copy holds the file's space twice until it replaces the file.
  auto c = MustOpen(*fs, "a", O_WRONLY | O_APPEND);
  // The file's 60 bytes and the copy's 60 make 120, which still fits the quota.
  EXPECT_EQ(usage().bytes, 120);
  ASSERT_TRUE(c->Write("zz").ok());
  ASSERT_TRUE(c->Close().ok());
  // The old 60 bytes leave the count when the copy of 62 takes the name.
  EXPECT_EQ(usage().bytes, 62);
  EXPECT_EQ(usage().files, 1);
  // The file and its copy take 124 bytes, 126 after the write, so the quota does not interfere and
  // only the transfer error ends this upload.
  auto d = MustOpen(*fs, "a", O_WRONLY | O_APPEND);
  ASSERT_TRUE(d->Write("zz").ok());
  d->TransferError(base::Error("cut"));
  ASSERT_TRUE(d->Close().ok());
  EXPECT_EQ(usage().bytes, 62);
  EXPECT_EQ(usage().files, 1);
  // A scan counts the disk afresh; getting 62 again shows that the running count has not drifted.
  EXPECT_TRUE(book.ScanNow(root_, "home").ok());
  EXPECT_EQ(usage().bytes, 62);
}

TEST_F(AtomicTest, NoClientPathReachesThePartialFolder) {
  // The home "." is the root itself, which puts the partial folder inside the tree this client can
  // address.
  auto fs = OpenAtomic(testing::AllPerms(), ".");
  WriteText(root_ + "/" + kPartialDir + "/u1", "someone's upload");
  // Tries the folder itself, a file in it, a detour through ".." and one further reserved name;
  // looking, reading, creating and removing must all fail.
  for (std::string path :
       {std::string(kPartialDir), std::string("/") + kPartialDir + "/u1",
        std::string("a/../") + kPartialDir, std::string(".tarnwick-partial-x")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(fs->Stat(path).ok());
    EXPECT_FALSE(fs->OpenFile(path, O_RDONLY, 0).ok());
    EXPECT_FALSE(fs->OpenFile(path, O_WRONLY | O_CREAT, 0644).ok());
    EXPECT_FALSE(fs->Remove(path).ok());
  }
  auto list = fs->ReadDir("/");
  ASSERT_TRUE(list.ok());
  for (const FileInfo& e : *list) EXPECT_NE(e.name, kPartialDir);
}

// A checker that refuses files starting with "BAD" and records what it saw.
class FakeChecker : public Checker {
 public:
  // Runs the job on a thread of its own, so a close with a check can finish after the call that
  // started it. Nobody joins the thread; the test waits for the result instead.
  void Run(std::function<void()> job) override {
    ++runs;
    std::thread(std::move(job)).detach();
  }
  Verdict Check(int fd, int64_t bytes, std::string_view path) override {
    char head[3] = {};
    // Kept for refused uploads as well, so the test can tell which upload was checked last.
    seen_bytes = bytes;
    // Read from the start whatever the writer's offset was.
    if (::read(fd, head, 3) == 3 && std::string_view(head, 3) == "BAD") {
      return {false, "infected", "Test.Bad"};
    }
    // An empty verdict lets the upload through.
    return {};
  }
  void Reject(int fd, std::string_view path) override { rejected.push_back(std::string(path)); }
  std::atomic<int> runs{0};
  std::atomic<int64_t> seen_bytes{0};
  std::vector<std::string> rejected;
};

TEST_F(AtomicTest, ACheckedUploadIsPublishedOnlyWhenTheCheckerAllows) {
  auto fs = OpenAtomic(testing::AllPerms());
  auto checker = std::make_shared<FakeChecker>();
  fs->SetChecker(checker);
  WriteText(H("doc.txt"), "old");
  // The refused content must come first: its checks expect "old" still in place and no "upload"
  // event yet, and the capture is not cleared between passes.
  for (std::string content : {std::string("BAD stuff"), std::string("good stuff")}) {
    SCOPED_TRACE(content);
    auto f = MustOpen(*fs, "doc.txt", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f->Write(content).ok());
    EXPECT_TRUE(f->ChecksOnClose());
    std::promise<base::Status> done;
    f->CloseThen([&done](base::Status s) { done.set_value(std::move(s)); });
    // Waits for the callback, which holds a reference to the promise of this pass and must have
    // run before that goes out of scope.
    base::Status st = done.get_future().get();
    EXPECT_EQ(checker->seen_bytes.load(), static_cast<int64_t>(content.size()));
    if (content.starts_with("BAD")) {
      EXPECT_TRUE(base::Is(st, kErrUploadRejected));
      // A rejection has its own error and also counts as a permission error, so code that knows
      // only the latter still handles it.
      EXPECT_TRUE(IsPermission(st));
      EXPECT_EQ(st.message(), "upload rejected: infected (Test.Bad)");
      EXPECT_EQ(ReadText(H("doc.txt")), "old");
      auto ev = capture_->Named("upload_rejected");
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].attrs["reason"], "infected");
      EXPECT_EQ(ev[0].attrs["signature"], "Test.Bad");
      EXPECT_EQ(ev[0].attrs["bytes"], "9");
      EXPECT_TRUE(capture_->Named("upload").empty());
    } else {
      EXPECT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(ReadText(H("doc.txt")), "good stuff");
      EXPECT_EQ(capture_->Named("upload").size(), 1u);
    }
  }
  // One run for each content; the second was allowed, so only one path was passed to Reject.
  EXPECT_EQ(checker->runs.load(), 2);
  EXPECT_EQ(checker->rejected, std::vector<std::string>{"doc.txt"});
  // A broken upload is not worth a check: it is discarded as it is.
  auto broken = MustOpen(*fs, "doc.txt", O_WRONLY | O_TRUNC);
  broken->TransferError(base::Error("cut"));
  ASSERT_TRUE(broken->Close().ok());
  // Still the 10 bytes of "good stuff"; a check of the broken upload, which wrote nothing, would
  // have stored 0.
  EXPECT_EQ(checker->seen_bytes.load(), 10);
  EXPECT_EQ(ReadText(H("doc.txt")), "good stuff");
  EXPECT_TRUE(Partial().empty());
}

// What a crash left behind goes at the next start; what a live upload
// writes (its file locked) stays.
TEST_F(AtomicTest, ClearPartialRemovesOnlyWhatNoOneWrites) {
  auto fs = OpenAtomic(testing::AllPerms());
  const std::string dir = root_ + "/" + kPartialDir;
  WriteText(dir + "/ucrashed", "left by a crash");
  WriteText(dir + "/ulive", "being written");
  int live = ::open((dir + "/ulive").c_str(), O_RDONLY | O_CLOEXEC);
  // A flock lock belongs to the open file description, so it also holds against another open of
  // the file in this same process.
  ASSERT_EQ(flock(live, LOCK_EX), 0);
  ASSERT_TRUE(ClearPartial(root_).ok());
  EXPECT_FALSE(std::filesystem::exists(dir + "/ucrashed"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/ulive"));
  ::close(live);
  // Closing the descriptor released the lock, so the second call takes the file the first one
  // spared.
  ASSERT_TRUE(ClearPartial(root_).ok());
  EXPECT_TRUE(Partial().empty());
  EXPECT_TRUE(ClearPartial(top_ + "/decoy").ok());  // nothing to clear
}

}  // namespace
}  // namespace varuzozor::vfs
