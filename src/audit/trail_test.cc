#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "audit/audit.h"
#include "audit/file_lock.h"

namespace varuzozor::audit {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

Entry Make(std::string actor, std::string action) {
  Entry e;
  e.Actor = std::move(actor);
  e.Action = std::move(action);
  return e;
}

class TrailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/audit_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/audit.jsonl";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Log> OpenLog() {
    auto log = Log::Open(path_);
    EXPECT_TRUE(log.ok()) << log.status().message();
    return log.ok() ? std::move(log).value() : nullptr;
  }
  void AppendN(Log& log, int n) {
    for (int i = 0; i < n; ++i) {
      Entry e = Make("admin", "config_saved");
      e.Remote = "192.0.2.1";
      e.Target = "t" + std::to_string(i);
      ASSERT_TRUE(log.Append(e).ok());
    }
  }
  std::vector<std::string> Lines() {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void WriteLines(const std::vector<std::string>& lines) {
    std::ofstream out(path_, std::ios::trunc);
    for (const auto& l : lines) out << l << "\n";
  }
  Result Check() {
    auto log = OpenLog();
    auto r = log->Verify();
    EXPECT_TRUE(r.ok()) << r.status().message();
    return *r;
  }

  std::string dir_, path_;
};

TEST_F(TrailTest, EntriesFormAChainInCanonicalForm) {
  auto log = OpenLog();
  Entry first = Make("<alice>&", "admin_changed");
  first.Time =
      base::SysTime(std::chrono::milliseconds(1765912345120) + std::chrono::microseconds(999));
  first.Remote = "192.0.2.1";
  first.Target = "bob";
  first.Changes = {{"role", "viewer", "operator"}, {"password", "", "(changed)"}};
  ASSERT_TRUE(log->Append(first).ok());
  EXPECT_EQ(first.Seq, 1u);
  EXPECT_EQ(first.Prev, "");
  Entry second = Make("admin", "login");
  ASSERT_TRUE(log->Append(second).ok());
  EXPECT_EQ(second.Seq, 2u);
  EXPECT_EQ(second.Prev, first.Hash);

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Milliseconds only, trailing zeros dropped; <, > and & escaped; empty
  // target and changes left out; the hash covers the line with "hash" empty.
  EXPECT_EQ(lines[0],
            R"x({"seq":1,"time":"2025-12-16T19:12:25.12Z","actor":"\u003calice\u003e\u0026",)x"
            R"x("remote":"192.0.2.1","action":"admin_changed","target":"bob","changes":[)x"
            R"x({"path":"role","from":"viewer","to":"operator"},)x"
            R"x({"path":"password","to":"(changed)"}],"prev":"","hash":")x" +
                first.Hash + "\"}");
  EXPECT_THAT(lines[1], HasSubstr(R"("action":"login","prev":")" + first.Hash));
  EXPECT_EQ(HashOf(*ParseEntry(lines[0])), first.Hash);

  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((path_ + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result r = Check();
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Entries, 2);
  EXPECT_EQ(r.Last, second.Hash);
  auto recent = OpenLog()->Recent(5);
  ASSERT_TRUE(recent.ok());
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0], second);
  EXPECT_EQ((*recent)[1], first);
}

TEST_F(TrailTest, LongEntriesAreCutToTheLimits) {
  auto log = OpenLog();
  Entry e = Make("admin", "config_saved");
  for (int i = 0; i < 250; ++i) {
    std::string path = "p";  // not "p" + ...: g++ 12 warns (-Wrestrict) on that
    e.Changes.push_back({path.append(std::to_string(i)), "a", "b"});
  }
  // 199 ASCII bytes, then a two-byte character across the 200-byte cut.
  e.Changes[0].To = std::string(199, 'x') + "é" + std::string(99, 'y');
  e.Target = std::string(300, 't');
  ASSERT_TRUE(log->Append(e).ok());
  auto back = OpenLog()->Recent(1);
  ASSERT_TRUE(back.ok());
  const Entry& got = (*back)[0];
  ASSERT_EQ(got.Changes.size(), 200u);
  EXPECT_EQ(got.Changes[199], (Change{"… and 51 more changes", "", ""}));
  EXPECT_EQ(got.Changes[0].To, std::string(199, 'x') + "…");
  EXPECT_EQ(got.Target, std::string(200, 't') + "…");
  EXPECT_TRUE(Check().OK);
}

TEST_F(TrailTest, ChainCheckFindsTheFirstEntryThatDoesNotFit) {
  {
    auto log = OpenLog();
    AppendN(*log, 5);
  }
  const auto good = Lines();
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    uint64_t broken_at;
    std::string problem;
  };
  auto edited = good;
  edited[1].replace(edited[1].find("\"target\":\"t1\""), 13, "\"target\":\"tX\"");
  auto deleted = good;
  deleted.erase(deleted.begin() + 2);
  auto reordered = good;
  std::swap(reordered[1], reordered[2]);
  // An entry rewritten with a correct hash of its own, but not linked.
  auto relinked = good;
  {
    Entry e = *ParseEntry(good[3]);
    e.Prev = std::string(64, '0');
    e.Hash = HashOf(e);
    relinked[3] = CanonicalJson(e);
  }
  const Case cases[] = {
      {"edited", edited, 2, "the entry was changed after it was written"},
      {"deleted", deleted, 4, "an entry is missing or out of order"},
      {"reordered", reordered, 3, "an entry is missing or out of order"},
      {"relinked", relinked, 4, "the link to the entry before does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLines(c.lines);
    Result r = Check();
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.BrokenAt, c.broken_at);
    EXPECT_EQ(r.Problem, c.problem);
    EXPECT_EQ(r.Entries, static_cast<int64_t>(c.lines.size()));
    EXPECT_EQ(r.Last, "");
  }
  // A broken chain is reported, not repaired: appending goes on after it.
  WriteLines(deleted);
  auto log = OpenLog();
  Entry e = Make("admin", "login");
  ASSERT_TRUE(log->Append(e).ok());
  EXPECT_EQ(e.Seq, 6u);
}

TEST_F(TrailTest, EntriesCutFromTheEndShowAgainstTheHead) {
  {
    auto log = OpenLog();
    AppendN(*log, 5);
  }
  const auto good = Lines();
  const std::string head_path = path_ + ".head";
  struct stat st;
  ASSERT_EQ(stat(head_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Entry fifth = *ParseEntry(good[4]);
  std::string head_text;
  std::getline(std::ifstream(head_path), head_text);
  EXPECT_EQ(head_text, R"({"entries":5,"last":")" + fifth.Hash + "\"}");
  EXPECT_TRUE(Check().OK);

  // The last two entries replaced by two of an intruder's, chained correctly.
  auto forged = std::vector<std::string>(good.begin(), good.begin() + 3);
  for (int i = 0; i < 2; ++i) {
    Entry e = *ParseEntry(good[3 + i]);
    e.Target = "forged";
    e.Prev = ParseEntry(forged.back())->Hash;
    e.Hash = HashOf(e);
    forged.push_back(CanonicalJson(e));
  }
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    uint64_t broken_at;
    std::string problem;
  };
  const Case cases[] = {
      {"last two cut",
       {good.begin(), good.begin() + 3},
       4,
       "the trail ends before its head: entries 4 to 5 are missing"},
      {"last cut",
       {good.begin(), good.begin() + 4},
       5,
       "the trail ends before its head: entry 5 is missing"},
      {"emptied", {}, 1, "the trail ends before its head: entries 1 to 5 are missing"},
      {"end replaced", forged, 5, "the entry is not the one the trail's head names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLines(c.lines);
    Result r = Check();
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Entries, static_cast<int64_t>(c.lines.size()));
    EXPECT_EQ(r.BrokenAt, c.broken_at);
    EXPECT_EQ(r.Problem, c.problem);
    EXPECT_EQ(r.Last, "");
  }
  std::filesystem::remove(path_);
  EXPECT_EQ(Check().BrokenAt, 1u);  // the whole file removed

  // An append after the cut goes on from the head, so the gap stays visible
  // and putting the cut entries back mends the chain.
  WriteLines({good.begin(), good.begin() + 3});
  {
    auto log = OpenLog();
    Entry e = Make("admin", "login");
    ASSERT_TRUE(log->Append(e).ok());
    EXPECT_EQ(e.Seq, 6u);
    EXPECT_EQ(e.Prev, fifth.Hash);
    Result r = Check();
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.BrokenAt, 6u);
    EXPECT_EQ(r.Problem, "an entry is missing or out of order");
    auto lines = Lines();
    lines.insert(lines.begin() + 3, good.begin() + 3, good.end());
    WriteLines(lines);
    r = Check();
    EXPECT_TRUE(r.OK) << r.Problem;
    EXPECT_EQ(r.Last, e.Hash);
  }

  // A head that lags (its write failed, or a program without heads appended)
  // is no cut; a damaged one is reported and replaced by the next append.
  WriteLines(good);
  {
    std::ofstream(head_path, std::ios::trunc)
        << R"({"entries":3,"last":")" << ParseEntry(good[2])->Hash << "\"}\n";
  }
  EXPECT_TRUE(Check().OK);
  {
    auto log = OpenLog();
    Entry e = Make("admin", "login");
    ASSERT_TRUE(log->Append(e).ok());
    EXPECT_EQ(e.Prev, fifth.Hash);
  }
  EXPECT_TRUE(Check().OK);
  { std::ofstream(head_path, std::ios::trunc) << "{\"entries\":"; }
  Result r = Check();
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Problem, "the head " + head_path + " is damaged");
  auto log = OpenLog();
  Entry e = Make("admin", "login");
  AppendReport report;
  ASSERT_TRUE(log->Append(e, &report).ok());
  EXPECT_THAT(report.head.message(), HasSubstr("damaged head"));
  EXPECT_EQ(e.Seq, 7u);
  EXPECT_TRUE(Check().OK);
}

TEST_F(TrailTest, ATrailWithoutAHeadChecksAsBeforeUntilItsNextAppend) {
  {
    auto log = OpenLog();
    AppendN(*log, 3);
  }
  std::filesystem::remove(path_ + ".head");
  auto lines = Lines();
  lines.pop_back();
  WriteLines(lines);
  Result r = Check();
  EXPECT_TRUE(r.OK);  // nothing outside the file says an entry is missing
  EXPECT_EQ(r.Entries, 2);
  auto log = OpenLog();
  Entry e = Make("admin", "login");
  AppendReport report;
  ASSERT_TRUE(log->Append(e, &report).ok());
  EXPECT_TRUE(report.head.ok()) << report.head.message();
  EXPECT_EQ(e.Seq, 3u);
  EXPECT_TRUE(std::filesystem::exists(path_ + ".head"));
  WriteLines(lines);
  EXPECT_EQ(Check().Problem, "the trail ends before its head: entry 3 is missing");
}

TEST_F(TrailTest, InterruptedLastLineIsIgnoredAndCutBeforeTheNextAppend) {
  {
    auto log = OpenLog();
    AppendN(*log, 3);
  }
  auto lines = Lines();
  Entry third = *ParseEntry(lines[2]);
  {
    std::ofstream out(path_, std::ios::app);
    out << lines[2].substr(0, 40);  // a write that never finished
  }
  auto log = OpenLog();
  auto recent = log->Recent(10);
  ASSERT_TRUE(recent.ok()) << recent.status().message();
  EXPECT_EQ(recent->size(), 3u);
  EXPECT_TRUE(Check().OK);

  Entry e = Make("admin", "login");
  AppendReport report;
  ASSERT_TRUE(log->Append(e, &report).ok());
  EXPECT_EQ(report.cut_bytes, 40u);  // reported to the caller, not chained over
  EXPECT_EQ(e.Seq, 4u);
  EXPECT_EQ(e.Prev, third.Hash);
  EXPECT_EQ(Lines().size(), 4u);
  Result r = Check();
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Entries, 4);
}

TEST_F(TrailTest, DamageBeforeTheEndIsAnError) {
  {
    auto log = OpenLog();
    AppendN(*log, 3);
  }
  auto lines = Lines();
  lines[1] = "{not json";
  WriteLines(lines);
  auto log = Log::Open(path_);
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.status().message().rfind(path_ + " line 2: not an audit entry: ", 0), 0u)
      << log.status().message();

  // A complete last line that does not decode is damage too.
  lines[1] = *std::prev(lines.end());
  lines.push_back("[]");
  WriteLines(lines);
  EXPECT_FALSE(Log::Open(path_).ok());
}

TEST_F(TrailTest, EmptyOrAbsentTrailIsIntact) {
  Result r = Check();
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Entries, 0);
  EXPECT_EQ(r.Last, "");
  EXPECT_EQ(boost::json::serialize(ToJson(r)), R"({"ok":true,"entries":0})");
}

TEST_F(TrailTest, AppendWaitsForTheLockAndGivesUp) {
  auto log = OpenLog();
  log->SetLockWait(std::chrono::milliseconds(60));
  auto held = FileLock::Acquire(path_ + ".lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(held.ok());
  Entry e = Make("admin", "login");
  base::Status s = log->Append(e);
  EXPECT_EQ(s.message(), "audit trail: another node holds the lock");
  held->Release();
  EXPECT_TRUE(log->Append(e).ok());
}

TEST_F(TrailTest, TwoProcessesAppendingConcurrentlyLeaveOneChain) {
  constexpr int kEach = 150;
  {
    auto log = OpenLog();  // both start from the same empty trail
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto log = Log::Open(path_);
    int bad = 0;
    for (int i = 0; i < kEach && log.ok(); ++i) {
      Entry e = Make("child", "login");
      if (!(*log)->Append(e).ok()) ++bad;
    }
    _exit(log.ok() && bad == 0 ? 0 : 1);
  }
  auto log = OpenLog();
  for (int i = 0; i < kEach; ++i) {
    Entry e = Make("parent", "login");
    ASSERT_TRUE(log->Append(e).ok());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Result r = Check();
  EXPECT_TRUE(r.OK) << r.Problem << " at " << r.BrokenAt;
  EXPECT_EQ(r.Entries, 2 * kEach);
  auto lines = Lines();
  int by_child = 0;
  for (const auto& l : lines) by_child += l.find("\"actor\":\"child\"") != std::string::npos;
  EXPECT_EQ(by_child, kEach);
}

}  // namespace
}  // namespace varuzozor::audit
