#include "cluster/lease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"

namespace varuzozor::cluster {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kTTL = std::chrono::nanoseconds(15s);

// One time line for the test; each node reads it with its own origins, as
// separate machines would (the wall clocks a minute apart, the monotonic
// clocks started at different moments).
struct FakeTime {
  std::atomic<int64_t> ns{0};
  base::SysTime wall0 = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
  Clock For(std::chrono::nanoseconds mono_origin, std::chrono::nanoseconds wall_skew) {
    return [this, mono_origin, wall_skew] {
      auto t = std::chrono::nanoseconds(ns.load());
      return Instant{mono_origin + t, wall0 + wall_skew + t};
    };
  }
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cluster_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    data_ = tmpl;
    dir_ = data_ + "/cluster";
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    ::chmod((dir_ + "/nodes").c_str(), 0700);
    fs::remove_all(data_);
  }

  std::unique_ptr<Lease> Make(const std::string& id, const std::string& name, int origin = 0) {
    auto l = Lease::New(data_, id, name, kTTL,
                        time_.For(origin * 1000s, origin * 60s));
    EXPECT_TRUE(l.ok()) << l.status().message();
    return l.ok() ? std::move(*l) : nullptr;
  }
  static State Step(Lease& l, base::Status* err = nullptr) {
    State st;
    base::Status s = l.Step(&st);
    if (err) {
      *err = s;
    } else {
      EXPECT_TRUE(s.ok()) << s.message();
    }
    return st;
  }
  std::string LeaseFile() { return ReadAll(dir_ + "/lease.json"); }
  std::string Claim(uint64_t e) { return dir_ + "/claim." + std::to_string(e); }
  bool Exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

  FakeTime time_;
  std::string data_, dir_;
};

TEST_F(LeaseTest, FirstClaimRenewalAndStandby) {
  auto a = Make("aaaaaaaaaaaa", "alpha");
  auto b = Make("bbbbbbbbbbbb", "beta", 1);
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ + "/nodes").permissions(), fs::perms::owner_all);

  State st = Step(*a);
  EXPECT_TRUE(st.Held && st.Taken && !st.Lost);
  EXPECT_EQ(st.Epoch, 1u);
  EXPECT_EQ(st.Previous, "");
  EXPECT_EQ(ReadAll(Claim(1)), "aaaaaaaaaaaa");
  EXPECT_EQ(fs::status(Claim(1)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string first = LeaseFile();
  EXPECT_EQ(first.rfind(R"({"id":"aaaaaaaaaaaa","name":"alpha","epoch":1,"beat":1,"written":")", 0),
            0u)
      << first;
  EXPECT_TRUE(a->Held());

  st = Step(*b);
  EXPECT_FALSE(st.Held || st.Taken || b->Held());
  EXPECT_EQ(st.Holder.Name, "alpha");
  EXPECT_EQ(st.Epoch, 1u);

  time_.Advance(kTTL / 3);
  st = Step(*a);
  EXPECT_TRUE(st.Held && !st.Taken);
  EXPECT_EQ(st.Holder.Beat, 2u);
  EXPECT_NE(LeaseFile().find(R"("beat":2,)"), std::string::npos);
  // Renewals keep the standby waiting however long they go on.
  for (int i = 0; i < 6; ++i) {
    time_.Advance(kTTL / 3);
    EXPECT_TRUE(Step(*a).Held);
    EXPECT_FALSE(Step(*b).Held);
  }
  // The holder gives up counting itself the holder T/2 after its last write.
  time_.Advance(kTTL / 2);
  EXPECT_TRUE(a->Held());
  time_.Advance(1ns);
  EXPECT_FALSE(a->Held());
  // No stray temporary files after all those writes.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_NE(e.path().filename().string().rfind(".tmp-", 0), 0u) << e.path();
  }
}

TEST_F(LeaseTest, SilentHolderIsTakenOverAndFindsOutBeforeWriting) {
  auto a = Make("aaaaaaaaaaaa", "alpha");
  auto b = Make("bbbbbbbbbbbb", "beta", 1);
  ASSERT_TRUE(Step(*a).Held);
  EXPECT_FALSE(Step(*b).Held);  // first sight: t0
  // a is paused from here on.
  time_.Advance(kTTL - 1ns);
  EXPECT_FALSE(Step(*b).Held);
  time_.Advance(1ns);
  State st = Step(*b);
  EXPECT_TRUE(st.Held && st.Taken);
  EXPECT_EQ(st.Epoch, 2u);
  EXPECT_EQ(st.Previous, "alpha");
  const std::string taken = LeaseFile();

  // a resumes: it finds out at its next step, and writes nothing.
  EXPECT_FALSE(a->Held());
  st = Step(*a);
  EXPECT_TRUE(st.Lost);
  EXPECT_FALSE(st.Held);
  EXPECT_EQ(st.Holder.ID, "bbbbbbbbbbbb");
  EXPECT_EQ(LeaseFile(), taken);
  EXPECT_TRUE(Step(*b).Held);
}

TEST_F(LeaseTest, StandbyStepsWhenTheRecordOpensAndAClosedLeaseStaysSilent) {
  auto a = Make("aaaaaaaaaaaa", "alpha");
  auto b = Make("bbbbbbbbbbbb", "beta", 1);
  const auto every = kTTL / 3;
  ASSERT_TRUE(Step(*a).Held);
  EXPECT_EQ(a->NextStepIn(every), every);  // the holder renews on its rhythm
  EXPECT_EQ(b->NextStepIn(every), every);  // nothing seen yet
  EXPECT_FALSE(Step(*b).Held);             // first sight
  time_.Advance(kTTL - kTTL / 6);
  EXPECT_EQ(b->NextStepIn(every), kTTL / 6 + 1ms);
  time_.Advance(kTTL / 6 + 1ms);
  EXPECT_TRUE(Step(*b).Taken);
  EXPECT_EQ(b->NextStepIn(every), every);

  ASSERT_TRUE(b->Announce("active").ok());
  ASSERT_TRUE(Exists(dir_ + "/nodes/bbbbbbbbbbbb.json"));
  ASSERT_TRUE(b->Close().ok());
  EXPECT_FALSE(Exists(dir_ + "/nodes/bbbbbbbbbbbb.json"));
  // A late announcement after leaving does not bring the record back.
  EXPECT_TRUE(b->Announce("standby").ok());
  EXPECT_FALSE(Exists(dir_ + "/nodes/bbbbbbbbbbbb.json"));
}

TEST_F(LeaseTest, ClaimOfNextEpochFencesTheHolder) {
  // Another node started a takeover (it saw this holder silent for a TTL)
  // while the holder was still within its T/2: the holder must not renew.
  auto a = Make("aaaaaaaaaaaa", "alpha");
  ASSERT_TRUE(Step(*a).Held);
  const std::string before = LeaseFile();
  WriteAll(Claim(2), "bbbbbbbbbbbb");
  time_.Advance(kTTL / 3);
  State st = Step(*a);
  EXPECT_TRUE(st.Lost);
  EXPECT_FALSE(st.Held || a->Held());
  EXPECT_EQ(LeaseFile(), before);
}

TEST_F(LeaseTest, ReleaseLetsAnotherTakeOverAtOnce) {
  auto a = Make("aaaaaaaaaaaa", "alpha");
  auto b = Make("bbbbbbbbbbbb", "beta", 1);
  ASSERT_TRUE(Step(*a).Held);
  ASSERT_TRUE(a->Announce("active").ok());
  ASSERT_TRUE(Exists(dir_ + "/nodes/aaaaaaaaaaaa.json"));
  EXPECT_FALSE(Step(*b).Held);
  ASSERT_TRUE(a->Release().ok());
  EXPECT_FALSE(a->Held());
  EXPECT_FALSE(Exists(dir_ + "/nodes/aaaaaaaaaaaa.json"));
  EXPECT_NE(LeaseFile().find(R"("beat":2,"released":true,"written")"), std::string::npos) << LeaseFile();
  State st = Step(*b);
  EXPECT_TRUE(st.Held && st.Taken);
  EXPECT_EQ(st.Epoch, 2u);
  EXPECT_EQ(st.Previous, "");
  // Closed: a does nothing more, not even claim a lease that names it.
  ASSERT_TRUE(a->Close().ok());
  EXPECT_FALSE(Step(*a).Held);
}

TEST_F(LeaseTest, TidyKeepsTheLastTwoClaims) {
  auto a = Make("aaaaaaaaaaaa", "alpha");
  for (uint64_t e = 1; e <= 6; ++e) WriteAll(Claim(e), "cccccccccccc");
  WriteAll(Claim(10), "cccccccccccc");  // not a claim of an older epoch: stays
  WriteAll(dir_ + "/claim.007", "x");   // not a claim file name at all
  WriteAll(dir_ + "/lease.json",
           R"({"id":"cccccccccccc","name":"gamma","epoch":6,"beat":3,"released":true,)"
           R"("written":"2026-01-02T03:04:05.5Z"})");
  State st = Step(*a);
  ASSERT_TRUE(st.Held);
  EXPECT_EQ(st.Epoch, 7u);
  for (uint64_t e = 1; e <= 5; ++e) EXPECT_FALSE(Exists(Claim(e))) << e;
  EXPECT_TRUE(Exists(Claim(6)) && Exists(Claim(7)) && Exists(Claim(10)));
  EXPECT_TRUE(Exists(dir_ + "/claim.007"));
}

// A lease file that something else broke: the holder stops at once, and the
// lease is taken over a TTL later with an epoch above every claim.
TEST_F(LeaseTest, BadLeaseFile) {
  const std::string big(100 << 10, ' ');
  struct Case {
    const char* name;
    std::string content;
    uint64_t epoch;  // of the takeover; 0: none
    const char* previous;
  } cases[] = {
      {"truncated", R"({"id":"aaaaaaaaaaaa","name":"alpha","epoch":1,"be)", 2, ""},
      {"empty", "", 2, ""},
      {"garbage", std::string("\x00\xff\x01 not json", 12), 2, ""},
      {"wrong types", R"({"id":7,"name":"x","epoch":"1","beat":1,"written":"x"})", 2, ""},
      {"no epoch", R"({"id":"cccccccccccc","beat":1,"written":"2026-01-01T00:00:00Z"})", 2, ""},
      {"oversized", "{" + big + "}", 2, ""},
      {"future epoch",
       R"({"id":"cccccccccccc","name":"gamma","epoch":900,"beat":1,)"
       R"("written":"2030-01-01T00:00:00Z","extra":1})",
       901, "gamma"},
      {"last epoch",
       R"({"id":"cccccccccccc","name":"gamma","epoch":18446744073709551615,"beat":1,)"
       R"("written":"2030-01-01T00:00:00Z"})",
       0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    auto a = Make("aaaaaaaaaaaa", "alpha");
    auto b = Make("bbbbbbbbbbbb", "beta", 1);
    ASSERT_TRUE(Step(*a).Held);
    WriteAll(dir_ + "/lease.json", c.content);
    time_.Advance(kTTL / 3);
    State sa = Step(*a);
    EXPECT_TRUE(sa.Lost);
    EXPECT_FALSE(sa.Held);
    EXPECT_FALSE(Step(*b).Held);
    time_.Advance(kTTL);
    base::Status err;
    State sb = Step(*b, &err);
    sa = Step(*a, &err);
    if (c.epoch == 0) {
      EXPECT_FALSE(sa.Held || sb.Held);
      EXPECT_NE(err.message().find("lease: the lease names epoch"), std::string::npos)
          << err.message();
      continue;
    }
    EXPECT_TRUE(sb.Held && sb.Taken);
    EXPECT_FALSE(sa.Held);
    EXPECT_EQ(sb.Epoch, c.epoch);
    EXPECT_EQ(sb.Previous, c.previous);
  }
}

// Two nodes take over a corrupt lease at once: the slower one reads the file
// while the faster has created its claim but not yet written the lease. It
// must not claim the epoch after that claim (both would win).
TEST_F(LeaseTest, CorruptLeaseWithClaimInFlight) {
  auto b = Make("bbbbbbbbbbbb", "beta", 1);
  WriteAll(Claim(1), "aaaaaaaaaaaa");
  WriteAll(dir_ + "/lease.json", "{oops");
  EXPECT_FALSE(Step(*b).Held);
  time_.Advance(kTTL);
  WriteAll(Claim(2), "cccccccccccc");  // the faster node's claim
  State st = Step(*b);
  EXPECT_FALSE(st.Held || st.Taken);
  EXPECT_FALSE(Exists(Claim(3)));
}

TEST_F(LeaseTest, LinkPlantedInSharedFolderIsNotWrittenThrough) {
  auto a = Make("aaaaaaaaaaaa", "alpha");
  const std::string decoy = data_ + "/decoy";
  const std::string record =
      R"({"id":"cccccccccccc","name":"gamma","epoch":1,"beat":1,"written":"2030-01-01T00:00:00Z"})";
  WriteAll(decoy, record);
  fs::create_symlink(decoy, dir_ + "/lease.json");
  EXPECT_FALSE(Step(*a).Held);
  time_.Advance(kTTL);
  base::Status err;
  State st = Step(*a, &err);
  EXPECT_FALSE(st.Held);
  EXPECT_NE(err.message().find("symbolic link"), std::string::npos) << err.message();
  EXPECT_EQ(ReadAll(decoy), record);
  EXPECT_FALSE(Exists(Claim(2)));  // the claim is withdrawn

  fs::create_symlink(decoy, dir_ + "/nodes/aaaaaaaaaaaa.json");
  EXPECT_FALSE(a->Announce("standby").ok());
  EXPECT_EQ(ReadAll(decoy), record);
}

TEST_F(LeaseTest, ClaimLeftByCrashedNode) {
  struct Case {
    const char* name;
    const char* content;
    std::chrono::nanoseconds blocked;  // from the first blocked step
  } cases[] = {
      {"another node's", "dddddddddddd", 2 * kTTL + 1ns},
      {"this node's own", "bbbbbbbbbbbb", 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    {
      auto a = Make("aaaaaaaaaaaa", "alpha");
      ASSERT_TRUE(Step(*a).Held);
    }  // a crashes without releasing; another crashed after claiming epoch 2
    WriteAll(Claim(2), c.content);
    auto b = Make("bbbbbbbbbbbb", "beta", 1);
    EXPECT_FALSE(Step(*b).Held);
    time_.Advance(kTTL);
    EXPECT_FALSE(Step(*b).Held);  // blocked by the claim
    if (c.blocked > 0ns) {
      time_.Advance(c.blocked - 1ns);
      EXPECT_FALSE(Step(*b).Held);
      EXPECT_TRUE(Exists(Claim(2)));
      time_.Advance(1ns);
      EXPECT_FALSE(Step(*b).Held);  // this step removes the stale claim
    }
    EXPECT_FALSE(Exists(Claim(2)));
    State st = Step(*b);
    EXPECT_TRUE(st.Held && st.Taken);
    EXPECT_EQ(st.Epoch, 2u);
    EXPECT_EQ(st.Previous, "alpha");
  }
}

// The shared folder stops taking writes or goes away: the holder gives up
// within T/2 of its last write, nobody else can claim meanwhile, every failed
// step says why, and there are never two holders.
TEST_F(LeaseTest, BrokenSharedFolder) {
  struct Case {
    const char* name;
    bool holds_on;  // for T/2 after its last write, as when only writes fail
    std::function<void(const std::string&)> do_break, mend;
  } cases[] = {
      {"read-only", true,
       [](const std::string& d) {
         ::chmod(d.c_str(), 0500);
         ::chmod((d + "/nodes").c_str(), 0500);
       },
       [](const std::string& d) {
         ::chmod(d.c_str(), 0700);
         ::chmod((d + "/nodes").c_str(), 0700);
       }},
      // The lease file is gone too: the holder knows at once.
      {"vanished", false, [](const std::string& d) { fs::rename(d, d + ".gone"); },
       [](const std::string& d) { fs::rename(d + ".gone", d); }},
  };
  // Permissions don't stop root: run as an ordinary user in a child process.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(data_.c_str(), 65534, 65534), 0);
  }
  ::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(dir_);
      auto a = Make("aaaaaaaaaaaa", "alpha");
      auto b = Make("bbbbbbbbbbbb", "beta", 1);
      EXPECT_TRUE(Step(*a).Held);
      EXPECT_FALSE(Step(*b).Held);
      c.do_break(dir_);
      bool a_failed = false;
      for (int tick = 1; tick <= 12; ++tick) {
        time_.Advance(kTTL / 3);
        base::Status ea, eb;
        State sa = Step(*a, &ea);
        State sb = Step(*b, &eb);
        EXPECT_FALSE(sa.Held && sb.Held) << tick;
        EXPECT_FALSE(a->Held() && b->Held()) << tick;
        EXPECT_FALSE(sb.Held) << tick;
        // T/3 into the outage a still holds; at 2T/3 > T/2 it no longer does.
        EXPECT_EQ(sa.Held, c.holds_on && tick == 1) << tick;
        if (tick >= 4) {
          EXPECT_FALSE(eb.ok()) << tick;  // b would claim, and can't
        }
        if (!ea.ok()) {
          a_failed = true;
          EXPECT_EQ(ea.message().rfind("lease: ", 0), 0u) << ea.message();
        }
      }
      EXPECT_TRUE(a_failed);
      c.mend(dir_);
      time_.Advance(kTTL / 3);
      State sa = Step(*a), sb = Step(*b);
      EXPECT_NE(sa.Held, sb.Held);
      time_.Advance(kTTL / 3);
      sa = Step(*a);
      sb = Step(*b);
      EXPECT_NE(sa.Held, sb.Held);
    }
    ::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
}

TEST_F(LeaseTest, ClaimRaceBetweenThreads) {
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(data_);
    auto a = Make(NewID(), "alpha");
    auto b = Make(NewID(), "beta", 1);
    std::atomic<int> ready{0};
    State sa, sb;
    base::Status ea, eb;
    auto run = [&](cluster::Lease& l, State* st, base::Status* e) {
      ++ready;
      while (ready.load() < 2) {
      }
      *e = l.Step(st);
    };
    std::thread ta(run, std::ref(*a), &sa, &ea), tb(run, std::ref(*b), &sb, &eb);
    ta.join();
    tb.join();
    EXPECT_TRUE(ea.ok() && eb.ok()) << ea.message() << eb.message();
    EXPECT_EQ(int(sa.Held) + int(sb.Held), 1) << round;
    EXPECT_EQ(int(sa.Taken) + int(sb.Taken), 1) << round;
  }
}

// The watchdog asks Held from its own thread while steps run.
TEST_F(LeaseTest, HeldWhileStepping) {
  auto a = Make("aaaaaaaaaaaa", "alpha");
  std::atomic<bool> done{false};
  std::atomic<int> held{0};
  std::thread watchdog([&] {
    while (!done) held += a->Held();
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(Step(*a).Held);
    time_.Advance(kTTL / 3);
  }
  done = true;
  watchdog.join();
  EXPECT_GT(held.load(), 0);
}

TEST_F(LeaseTest, ClaimRaceBetweenProcesses) {
  constexpr int kNodes = 3;
  for (int round = 0; round < 10; ++round) {
    const std::string folder = data_ + "/r" + std::to_string(round);
    int go[2], results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> kids;
    ::fflush(nullptr);
    for (int i = 0; i < kNodes; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        auto l = Lease::New(folder, NewID(), "n" + std::to_string(i), kTTL);
        char c = 'e';
        if (l.ok()) {
          char start;
          if (::read(go[0], &start, 1) != 0) ::_exit(2);  // waits for the close
          State st;
          base::Status s = (*l)->Step(&st);
          c = !s.ok() ? 'e' : st.Held && st.Taken ? 'w' : st.Held ? '?' : 's';
        }
        ssize_t n = ::write(results[1], &c, 1);
        ::_exit(n == 1 ? 0 : 2);
      }
      kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(results[1]);
    ::usleep(20000);
    ::close(go[1]);  // all start at once
    std::string got;
    char c;
    while (::read(results[0], &c, 1) == 1) got.push_back(c);
    ::close(results[0]);
    for (pid_t p : kids) ::waitpid(p, nullptr, 0);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, "ssw") << round;
  }
}

TEST_F(LeaseTest, NodesListsLiveMembers) {
  auto a = Make("aaaaaaaaaaaa", "alpha");
  auto b = Make("bbbbbbbbbbbb", "beta", 1);
  auto c = Make("cccccccccccc", "alpha", 2);  // same name: ordered by ID
  ASSERT_TRUE(a->Announce("active").ok());
  ASSERT_TRUE(b->Announce("standby").ok());
  ASSERT_TRUE(c->Announce("paused").ok());
  WriteAll(dir_ + "/nodes/junk.json", "{");
  WriteAll(dir_ + "/nodes/noid.json", R"({"name":"x","role":"standby","beat":1})");
  auto nodes = a->Nodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].ID, "aaaaaaaaaaaa");
  EXPECT_EQ(nodes[0].Role, "active");
  EXPECT_EQ(nodes[1].ID, "cccccccccccc");
  EXPECT_EQ(nodes[2].Name, "beta");
  EXPECT_TRUE(nodes[2].Alive);
  EXPECT_NE(ReadAll(dir_ + "/nodes/bbbbbbbbbbbb.json").find(R"("role":"standby","beat":1,)"),
            std::string::npos);

  // b and c go silent; c's file is also a day old.
  const std::string cfile = dir_ + "/nodes/cccccccccccc.json";
  auto old = fs::file_time_type::clock::now() - 25h;
  fs::last_write_time(cfile, old);
  time_.Advance(3 * kTTL - 1ns);
  EXPECT_EQ(a->Nodes().size(), 3u);
  time_.Advance(1ns);
  ASSERT_TRUE(b->Announce("standby").ok());  // b is back just in time
  nodes = a->Nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].Name, "beta");
  EXPECT_FALSE(Exists(cfile));
  time_.Advance(3 * kTTL);
  nodes = a->Nodes();  // a itself is always alive; b's fresh file stays
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].ID, "aaaaaaaaaaaa");
  EXPECT_TRUE(Exists(dir_ + "/nodes/bbbbbbbbbbbb.json"));
}

TEST(NewIDTest, TwelveLowerHexDigits) {
  std::string a = NewID(), b = NewID();
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace varuzozor::cluster
