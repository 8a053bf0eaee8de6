#include "logbuf/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/random.h"
#include "logbuf/buffer.h"
#include "logbuf/console.h"

namespace varuzozor::logbuf {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kMiB = 1 << 20;

std::vector<uint64_t> Ids(const std::vector<Entry>& entries) {
  std::vector<uint64_t> ids;
  for (const Entry& e : entries) ids.push_back(e.id);
  return ids;
}

// A wall clock and a monotonic clock that tests move by hand.
class FakeClock {
 public:
  FakeClock() : now_(std::chrono::system_clock::now()), mono_(std::chrono::hours(1000)) {}
  base::SysTime Now() const {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  internal::MonoTime Mono() const {
    std::lock_guard<std::mutex> lock(mu_);
    return mono_;
  }
  // Time passes: both clocks move.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
    mono_ += d;
  }
  // The wall clock is set; no time passes.
  void StepWall(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  base::SysTime now_;
  internal::MonoTime mono_;
};

class EventFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("logbuf-" + base::RandomToken(10))).string();
    logs_ = dir_ + "/data/logs";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<Buffer> NewBuffer(int capacity = 5000) {
    Options o;
    o.now = [this] { return clock_.Now(); };
    o.mono = [this] { return clock_.Mono(); };
    o.warn = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      warnings_.emplace_back(line);
    };
    return New(capacity, std::move(o));
  }
  std::vector<std::string> Warnings() {
    std::lock_guard<std::mutex> lock(mu_);
    return warnings_;
  }

  std::string Path(uint64_t n) const { return logs_ + "/" + internal::SegmentName(n); }

  // Names of the event files present, in order.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    auto listing = internal::ListSegments(logs_);
    EXPECT_TRUE(listing.ok()) << listing.status().message();
    if (!listing.ok()) return names;
    for (const auto& s : listing->files) names.push_back(fs::path(s.path).filename().string());
    return names;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  static std::string Line(uint64_t id, std::string_view event) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"time":"2024-05-01T08:30:00Z","level":"INFO","event":")" + std::string(event) +
           "\"}\n";
  }
  static Entry Make(std::string event, std::string user = "") {
    Entry e;
    e.time = base::LocalTimestamp(std::chrono::system_clock::now());
    e.level = "INFO";
    e.event = std::move(event);
    if (!user.empty()) e.attrs.Set("user", Value::String(std::move(user)));
    return e;
  }
  static std::vector<uint64_t> FileIds(const std::string& path) {
    std::vector<uint64_t> ids;
    base::Status s = internal::ReadSegment(path, [&](Entry&& e) {
      ids.push_back(e.id);
      return base::OkStatus();
    });
    EXPECT_TRUE(s.ok()) << s.message();
    return ids;
  }
  void SetMTime(const std::string& path, base::SysTime t) {
    auto ns = t.time_since_epoch().count();
    struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000},
                             {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  void MakeSized(uint64_t n, int64_t size) {
    std::string line = Line(n, "filler");
    std::string data;
    while (static_cast<int64_t>(data.size() + line.size()) <= size) data += line;
    data.append(static_cast<std::size_t>(size) - data.size(), ' ');
    WriteFile(Path(n), data);
  }

  std::string dir_, logs_;
  FakeClock clock_;
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

TEST(SegmentNames, WhatCountsAsAnEventFile) {
  struct Case {
    const char* name;
    uint64_t number;
  };
  const Case cases[] = {
      {"events-00000042.jsonl", 42},
      {"events-7.jsonl", 7},
      {"events-12abc.jsonl", 12},
      {"events-.jsonl", 0},
      {"events-x1.jsonl", 0},
      {"events-00000001.json", 0},
      {"audit.jsonl", 0},
      {"events-1.jsonl.tmp", 0},
      {"xevents-1.jsonl", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::SegmentNumber(c.name), c.number) << c.name;
  EXPECT_EQ(internal::SegmentName(42), "events-00000042.jsonl");
}

TEST_F(EventFiles, NewFileNumberedAfterTheHighestAndOwnerOnly) {
  ASSERT_TRUE(internal::MakeFolder(logs_).ok());
  WriteFile(Path(7), Line(1, "a"));
  WriteFile(Path(12), Line(2, "b"));
  WriteFile(logs_ + "/notes.txt", "keep me");
  auto b = NewBuffer();
  ASSERT_TRUE(b->Keep(logs_, hours(24 * 30), 200 * kMiB).ok());
  b->Add(Make("login"));
  EXPECT_EQ(Files(), (std::vector<std::string>{"events-00000007.jsonl", "events-00000012.jsonl",
                                               "events-00000013.jsonl"}));
  EXPECT_EQ(Read(logs_ + "/notes.txt"), "keep me");
  EXPECT_EQ(FileIds(Path(13)), (std::vector<uint64_t>{3}));  // ids continue after the files'
  EXPECT_EQ(fs::status(Path(13)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(b->Close().ok());

  // A folder the buffer creates is owner-only, parents included.
  std::string fresh = dir_ + "/other/logs";
  auto c = NewBuffer();
  ASSERT_TRUE(c->Keep(fresh, {}, 0).ok());
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ + "/other").permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(fresh + "/events-00000001.jsonl"));
}

TEST_F(EventFiles, KeepFailsWhenTheFolderCannotBeMade) {
  ASSERT_TRUE(internal::MakeFolder(dir_).ok());
  WriteFile(dir_ + "/file", "x");
  auto b = NewBuffer();
  base::Status s = b->Keep(dir_ + "/file/logs", {}, 0);
  EXPECT_FALSE(s.ok());
  // Logging goes on in memory.
  EXPECT_EQ(b->Add(Make("login")), 1u);
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(EventFiles, PruneBySize) {
  struct Case {
    int64_t file_size;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      // 4 MiB plus the new, empty current file: the oldest go until 1 MiB remains.
      {kMiB, {"events-00000004.jsonl", "events-00000005.jsonl"}},
      // Never within the limit: only the current file is left.
      {kMiB + 1, {"events-00000005.jsonl"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(logs_);
    ASSERT_TRUE(internal::MakeFolder(logs_).ok());
    for (uint64_t n = 1; n <= 4; ++n) MakeSized(n, c.file_size);
    auto b = NewBuffer();
    ASSERT_TRUE(b->Keep(logs_, {}, kMiB).ok());
    EXPECT_EQ(Files(), c.left) << c.file_size;
  }
}

TEST_F(EventFiles, CurrentFileIsNeverPruned) {
  auto b = NewBuffer();
  ASSERT_TRUE(b->Keep(logs_, {}, 0).ok());
  std::string user(4000, 'u');
  while (fs::file_size(Path(1)) < 100000) b->Add(Make("upload", user));
  // Tighter limits on the same folder prune at once, but the current file stays
  // even though it alone is over the size limit and older than the age limit.
  clock_.Advance(hours(2));
  SetMTime(Path(1), clock_.Now() - hours(2));
  ASSERT_TRUE(b->Keep(logs_, hours(1), 1000).ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{"events-00000001.jsonl"}));
  b->Add(Make("login"));
  EXPECT_EQ(Files(), (std::vector<std::string>{"events-00000001.jsonl"}));
}

TEST_F(EventFiles, PruneByAgeAndEmptyFiles) {
  ASSERT_TRUE(internal::MakeFolder(logs_).ok());
  WriteFile(Path(1), Line(1, "old"));
  WriteFile(Path(2), "");  // empty: always removed
  WriteFile(Path(3), Line(2, "recent"));
  SetMTime(Path(1), clock_.Now() - hours(24 * 8));
  SetMTime(Path(3), clock_.Now() - hours(24 * 7) + minutes(30));

  // No limits: only the empty file goes.
  auto b = NewBuffer();
  ASSERT_TRUE(b->Keep(logs_, {}, 0).ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{"events-00000001.jsonl", "events-00000003.jsonl",
                                               "events-00000004.jsonl"}));
  b->Add(Make("login"));

  // Seven days: the eight-day-old file goes.
  ASSERT_TRUE(b->Keep(logs_, hours(24 * 7), 0).ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{"events-00000003.jsonl", "events-00000004.jsonl"}));

  // An hour after the last prune a write prunes again, and the other file has
  // aged out meanwhile.
  clock_.Advance(minutes(59));
  b->Add(Make("login"));
  EXPECT_EQ(Files().size(), 2u);
  clock_.Advance(minutes(1));
  b->Add(Make("login"));
  EXPECT_EQ(Files(), (std::vector<std::string>{"events-00000004.jsonl"}));
}

TEST_F(EventFiles, RotatesEveryMebibyteAndEveryDay) {
  auto b = NewBuffer();
  ASSERT_TRUE(b->Keep(logs_, {}, 0).ok());
  std::string user(1000, 'u');
  uint64_t last = 0;
  while (Files().size() < 2) last = b->Add(Make("upload", user));
  uint64_t first_size = fs::file_size(Path(1));
  EXPECT_GE(first_size, static_cast<uint64_t>(kMiB));
  EXPECT_LT(first_size, static_cast<uint64_t>(kMiB) + 1200);  // over by less than one line
  EXPECT_EQ(FileIds(Path(2)), (std::vector<uint64_t>{last}));

  clock_.Advance(hours(23) + minutes(59));
  b->Add(Make("login"));
  EXPECT_EQ(Files().size(), 2u);
  clock_.Advance(minutes(1));
  uint64_t id = b->Add(Make("login"));
  EXPECT_EQ(Files().size(), 3u);
  EXPECT_EQ(FileIds(Path(3)), (std::vector<uint64_t>{id}));

  // Every attach starts a new file.
  ASSERT_TRUE(b->Close().ok());
  ASSERT_TRUE(b->Keep(logs_, {}, 0).ok());
  EXPECT_EQ(Files().size(), 4u);
}

TEST_F(EventFiles, LoadSkipsDamageAndRenumbers) {
  ASSERT_TRUE(internal::MakeFolder(logs_).ok());
  // Two runs that both numbered from 1; the second file ends in a cut-off line.
  WriteFile(Path(1), Line(1, "a") + Line(2, "b") + "not json\n" +
                         R"({"id":9,"level":"INFO","event":""})"
                         "\n" +
                         Line(3, "c"));
  WriteFile(Path(2), Line(1, "d") + "\n" + Line(2, "e") + R"({"id":3,"time":"2024-05-01T08:3)");
  auto b = NewBuffer();
  ASSERT_TRUE(b->Keep(logs_, {}, 0).ok());
  std::vector<Entry> got = b->After(0, 100);
  std::vector<std::string> events;
  for (const Entry& e : got) events.push_back(e.event);
  EXPECT_EQ(events, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(Ids(got), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(b->Add(Make("f")), 6u);
  // Loaded entries are not written again.
  EXPECT_EQ(FileIds(Path(3)), (std::vector<uint64_t>{6}));
}

TEST_F(EventFiles, LoadTakesOnlyTheNewestCapacity) {
  ASSERT_TRUE(internal::MakeFolder(logs_).ok());
  for (uint64_t f = 1; f <= 4; ++f) {
    std::string data;
    for (uint64_t i = 1; i <= 3; ++i) data += Line((f - 1) * 3 + i + 100, "e");
    WriteFile(Path(f), data);
  }
  auto b = NewBuffer(4);
  ASSERT_TRUE(b->Keep(logs_, {}, 0).ok());
  EXPECT_EQ(Ids(b->After(0, 100)), (std::vector<uint64_t>{109, 110, 111, 112}));
  EXPECT_EQ(b->Add(Make("next")), 113u);

  // A buffer that already numbered entries does not load.
  auto c = NewBuffer();
  c->Add(Make("early"));
  ASSERT_TRUE(c->Keep(logs_, {}, 0).ok());
  EXPECT_EQ(Ids(c->After(0, 100)), (std::vector<uint64_t>{1}));
}

TEST_F(EventFiles, SaveOffAndOnWritesWhatWasMissed) {
  auto b = NewBuffer();
  ASSERT_TRUE(b->Keep(logs_, {}, 0).ok());
  b->Add(Make("one"));
  ASSERT_TRUE(b->Keep("", {}, 0).ok());
  b->Add(Make("two"));
  b->Add(Make("three"));
  EXPECT_EQ(FileIds(Path(1)), (std::vector<uint64_t>{1}));
  ASSERT_TRUE(b->Keep(logs_, {}, 0).ok());
  b->Add(Make("four"));
  EXPECT_EQ(FileIds(Path(2)), (std::vector<uint64_t>{2, 3, 4}));

  // Close detaches; memory goes on; the next Keep writes what was missed.
  ASSERT_TRUE(b->Close().ok());
  b->Add(Make("five"));
  EXPECT_EQ(Files().size(), 2u);
  ASSERT_TRUE(b->Keep(logs_, {}, 0).ok());
  EXPECT_EQ(FileIds(Path(3)), (std::vector<uint64_t>{5}));
}

TEST_F(EventFiles, EachReadsTheFilesOldestFirst) {
  ASSERT_TRUE(internal::MakeFolder(logs_).ok());
  WriteFile(Path(1), Line(1, "from_disk") + Line(2, "from_disk"));
  auto b = NewBuffer(1);  // memory shows only the newest, the files have all
  ASSERT_TRUE(b->Keep(logs_, {}, 0).ok());
  b->Add(Make("new"));
  std::vector<uint64_t> ids;
  ASSERT_TRUE(b->Each([&](const Entry& e) {
                 ids.push_back(e.id);
                 return base::OkStatus();
               }).ok());
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));

  // The callback's error stops the walk and comes back.
  int calls = 0;
  base::Status s = b->Each([&](const Entry&) {
    ++calls;
    return base::Error("client went away");
  });
  EXPECT_EQ(s.message(), "client went away");
  EXPECT_EQ(calls, 1);

  // A file that vanished is skipped; a line over 1 MiB ends the walk with an error.
  fs::remove(Path(1));
  ids.clear();
  ASSERT_TRUE(b->Each([&](const Entry& e) {
                 ids.push_back(e.id);
                 return base::OkStatus();
               }).ok());
  EXPECT_EQ(ids, (std::vector<uint64_t>{3}));
  WriteFile(Path(1), Line(1, "x") + std::string(kMiB + 10, 'x') + "\n" + Line(2, "y"));
  ids.clear();
  s = b->Each([&](const Entry& e) {
    ids.push_back(e.id);
    return base::OkStatus();
  });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(ids, (std::vector<uint64_t>{1}));
}

TEST_F(EventFiles, WriteFailuresWarnOnceAMinuteAndWritingResumes) {
  auto b = NewBuffer();
  ASSERT_TRUE(b->Keep(logs_, {}, 0).ok());
  b->Add(Make("before"));
  uint64_t good = fs::file_size(Path(1));

  // A full disk: every write beyond the current size fails.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit tight = saved;
  tight.rlim_cur = good + 10;  // room for part of a line only
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  b->Add(Make("lost1"));
  clock_.Advance(seconds(30));
  b->Add(Make("lost2"));
  clock_.Advance(seconds(31));
  b->Add(Make("lost3"));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  sigaction(SIGXFSZ, &old, nullptr);

  std::vector<std::string> warnings = Warnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(
      warnings[0].rfind("tarnwick: the activity log could not be written: write " + Path(1), 0), 0u)
      << warnings[0];
  EXPECT_EQ(warnings[0].back(), '\n');

  // Room again: writing goes on in the same file, which holds only whole lines.
  uint64_t id = b->Add(Make("after"));
  EXPECT_EQ(FileIds(Path(1)), (std::vector<uint64_t>{1, id}));
  std::string data = Read(Path(1));
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 2);
  EXPECT_EQ(b->After(0, 10).size(), 5u);  // nothing lost in memory
}

TEST_F(EventFiles, AFolderRemovedWhileRunningIsMadeAgain) {
  struct Case {
    const char* name;
    std::function<void()> remove;
  };
  const Case cases[] = {
      {"removed", [&] { fs::remove_all(logs_); }},
      {"moved away", [&] { fs::rename(logs_, dir_ + "/moved"); }},
      {"data folder removed", [&] { fs::remove_all(dir_ + "/data"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto b = NewBuffer();
    ASSERT_TRUE(b->Keep(logs_, {}, 0).ok());
    b->Add(Make("one"));
    clock_.Advance(seconds(1));
    uint64_t two = b->Add(Make("two"));  // the file was seen linked before this line
    c.remove();
    uint64_t three = b->Add(Make("three"));  // to the unlinked file
    clock_.Advance(seconds(1));
    uint64_t four = b->Add(Make("four"));
    // Within a second a new file is open in the folder made again; it also
    // holds what went to the unlinked file since the last look.
    EXPECT_EQ(Files(), std::vector<std::string>{"events-00000002.jsonl"});
    EXPECT_EQ(FileIds(Path(2)), (std::vector<uint64_t>{two, three, four}));
    struct stat st;
    ASSERT_EQ(::stat(logs_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(Warnings().empty()) << Warnings()[0];
  }
}

TEST_F(EventFiles, AFailedNewFileIsRetriedEverySecondWhateverTheWallClockDoes) {
  auto b = NewBuffer();
  ASSERT_TRUE(b->Keep(logs_, {}, 0).ok());
  b->Add(Make("one"));
  // A file where the folder was: no folder can be made.
  fs::remove_all(logs_);
  WriteFile(logs_, "not a folder");
  clock_.Advance(seconds(1));
  b->Add(Make("two"));
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_NE(Warnings()[0].find(logs_), std::string::npos) << Warnings()[0];
  // The wall clock is stepped back an hour. Retries and the once-a-minute
  // warning go on by the time that passes.
  clock_.StepWall(-hours(1));
  clock_.Advance(seconds(61));
  b->Add(Make("three"));
  EXPECT_EQ(Warnings().size(), 2u);
  fs::remove(logs_);
  clock_.Advance(seconds(1));
  uint64_t four = b->Add(Make("four"));
  EXPECT_EQ(FileIds(Path(2)), (std::vector<uint64_t>{1, four}));
  EXPECT_EQ(Warnings().size(), 2u);
  // A day of time passing still starts a new file, although the wall clock
  // shows less than a day since the last.
  clock_.StepWall(-hours(2));
  clock_.Advance(hours(24));
  b->Add(Make("five"));
  EXPECT_EQ(Files().size(), 2u);
  EXPECT_TRUE(fs::exists(Path(3)));
}

TEST_F(EventFiles, RefusalsAloneNeverPushOutOtherEvents) {
  auto b = NewBuffer();
  ASSERT_TRUE(b->Keep(logs_, {}, 3 * kMiB).ok());
  const uint64_t upload = b->Add(Make("upload", "ann"));
  std::string filler(4000, 'r');
  // Twelve files of nothing but refusals behind the upload's file.
  while (Files().size() < 3 || !fs::exists(Path(13))) {
    b->Add(Make("refused", filler));
    b->Add(Make("refused_summary", filler));
  }
  auto files = Files();
  EXPECT_EQ(files.front(), "events-00000001.jsonl");
  EXPECT_LE(files.size(), 4u);
  EXPECT_EQ(FileIds(Path(1)).front(), upload);
  uint64_t total = 0;
  for (const auto& name : files) total += fs::file_size(logs_ + "/" + name);
  EXPECT_LE(total, static_cast<uint64_t>(3 * kMiB) + 5000);

  // Other events are pruned oldest first as before: a file of sign-ins
  // ages the upload's file out once no refusal-only file is left to go.
  const uint64_t first = fs::exists(Path(13)) ? 14 : 0;
  ASSERT_NE(first, 0u);
  while (!fs::exists(Path(first + 3))) b->Add(Make("login", filler));
  EXPECT_FALSE(fs::exists(Path(1)));
}

TEST_F(EventFiles, ConcurrentLoggersKeepIdsAndLinesInOrder) {
  auto b = NewBuffer(1000);
  ASSERT_TRUE(b->Keep(logs_, {}, 0).ok());
  std::vector<uint64_t> notified;
  b->Notify([&](const Entry& e) { notified.push_back(e.id); });  // runs under the buffer's lock
  base::Logger log(b->Handler(NewJsonHandler(DiscardSink())));
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      base::Logger l = log.With({{"proto", "sftp"}, {"remote", "127.0.0.1:" + std::to_string(t)}});
      for (int i = 0; i < kEach; ++i)
        l.Info("upload", {{"path", "/some/file/name.bin"}, {"bytes", i}});
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(b->Close().ok());

  ASSERT_EQ(notified.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < notified.size(); ++i) ASSERT_EQ(notified[i], i + 1);
  std::vector<uint64_t> on_disk;
  for (const std::string& name : Files()) {
    for (uint64_t id : FileIds(logs_ + "/" + name)) on_disk.push_back(id);
  }
  ASSERT_EQ(on_disk.size(), notified.size());
  for (std::size_t i = 0; i < on_disk.size(); ++i) ASSERT_EQ(on_disk[i], i + 1);
  EXPECT_GT(Files().size(), 1u);  // the load crossed at least one new file
}

TEST_F(EventFiles, NodesSharingAFolderNeverRemoveEachOthersFile) {
  auto a = NewBuffer();
  auto b = NewBuffer();
  ASSERT_TRUE(a->Keep(logs_, {}, 0).ok());
  a->Add(Make("from_a"));
  ASSERT_TRUE(internal::MakeFolder(logs_).ok());
  WriteFile(Path(5), Line(1, "stale"));
  ASSERT_TRUE(b->Keep(logs_, {}, 0).ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{"events-00000001.jsonl", "events-00000005.jsonl",
                                               "events-00000006.jsonl"}));

  // b prunes hard: the file a writes stays, the one nobody writes goes.
  ASSERT_TRUE(b->Keep(logs_, {}, 1).ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{"events-00000001.jsonl", "events-00000006.jsonl"}));

  // a's next file follows the highest number in the folder, and a's own
  // pruning leaves b's current file alone although it is still empty.
  clock_.Advance(hours(24));
  a->Add(Make("a_rotated"));
  EXPECT_EQ(Files(), (std::vector<std::string>{"events-00000001.jsonl", "events-00000006.jsonl",
                                               "events-00000007.jsonl"}));
  // a has let go of file 1, which is now old; file 7 is old by its time too
  // but a writes it.
  ASSERT_TRUE(b->Keep(logs_, hours(1), 1).ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{"events-00000006.jsonl", "events-00000007.jsonl"}));
  a->Add(Make("more_a"));
  EXPECT_EQ(FileIds(Path(7)).size(), 2u);

  ASSERT_TRUE(a->Close().ok());
  ASSERT_TRUE(b->Keep(logs_, hours(1), 1).ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{"events-00000006.jsonl"}));
}

}  // namespace
}  // namespace varuzozor::logbuf
