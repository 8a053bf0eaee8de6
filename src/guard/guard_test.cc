#include "guard/guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/json.h"

namespace varuzozor::guard {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Keeps every record as text: "event key=value ...".
class Capture : public base::Handler {
 public:
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::Record& r) override {
    std::string line(r.event);
    for (const auto& a : r.attrs) {
      line.push_back(' ');
      line.append(a.key);
      line.push_back('=');
      line.append(a.value.ToString());
    }
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  std::shared_ptr<base::Handler> WithAttrs(std::span<const base::Attr>) const override {
    return nullptr;  // not used by the guard
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

Address A(const char* text) { return *Address::Parse(text); }

// A fake pair of clocks, also read by the guard's summary thread.
class FakeClock {
 public:
  Instant Now() const {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  // Time passes: both clocks move.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_.mono += d;
    now_.wall += d;
  }
  // The wall clock is set (stepped back when d is negative); no time passes.
  void StepWall(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_.wall += d;
  }

 private:
  mutable std::mutex mu_;
  Instant now_{MonoTime(std::chrono::hours(1000)),
               base::SysTime(std::chrono::seconds(1'800'000'000))};
};

class GuardTest : public ::testing::Test {
 protected:
  // A guard on a fake clock that starts at a fixed moment.
  std::unique_ptr<Guard> Make(const config::SecurityConfig& s) {
    auto g = New(base::Logger(capture_), s);
    g->SetClock([this] { return clock_.Now(); });
    return g;
  }
  void Advance(std::chrono::nanoseconds d) { clock_.Advance(d); }
  base::SysTime Wall() const { return clock_.Now().wall; }

  // Takes the records logged so far once there are `n` of them (the summary
  // thread writes some), waiting up to five seconds.
  std::vector<std::string> WaitForLines(std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + seconds(5);
    while (capture_->Lines().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return capture_->Take();
  }

  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  FakeClock clock_;
};

config::SecurityConfig Blocking(int64_t failures, int64_t ban, int64_t mult, int64_t cap,
                                int64_t memory_hours) {
  config::SecurityConfig s;
  s.max_login_failures = failures;
  s.ban_minutes = ban;
  s.ban_escalation.multiplier = mult;
  s.ban_escalation.max_minutes = cap;
  s.ban_escalation.memory_hours = memory_hours;
  return s;
}

TEST_F(GuardTest, AdmissionTable) {
  struct Step {
    const char* address;
    const char* want;  // "" admitted, else the refusal reason
  };
  struct Case {
    const char* name;
    std::vector<std::string> allow, deny;
    int64_t max_total = 0, max_per_ip = 0;
    std::vector<Step> steps;  // admitted connections stay open through the case
  };
  const std::string denied(kReasonDenied), not_allowed(kReasonNotAllowed), too_many(kReasonTooMany),
      too_many_ip(kReasonTooManyFromAddress);
  const Case cases[] = {
      {"no rules", {}, {}, 0, 0, {{"192.0.2.1", ""}, {"2001:db8::1", ""}, {"192.0.2.1", ""}}},
      {"allow network",
       {"10.0.0.0/8", "2001:db8::/32"},
       {},
       0,
       0,
       {{"10.1.2.3", ""},
        {"::ffff:10.9.9.9", ""},
        {"11.0.0.1", not_allowed.c_str()},
        {"2001:db8:5::9", ""},
        {"2001:db9::1", not_allowed.c_str()}}},
      {"deny single address and network",
       {},
       {"192.0.2.5", "198.51.100.0/24", "fe80::/10"},
       0,
       0,
       {{"192.0.2.5", denied.c_str()},
        {"192.0.2.6", ""},
        {"198.51.100.200", denied.c_str()},
        {"fe80::1", denied.c_str()},
        {"::ffff:192.0.2.5", denied.c_str()}}},
      {"on both lists",
       {"192.0.2.0/24"},
       {"192.0.2.5"},
       0,
       0,
       {{"192.0.2.5", denied.c_str()}, {"192.0.2.4", ""}, {"203.0.113.1", not_allowed.c_str()}}},
      {"IPv6 deny-all leaves IPv4 alone",
       {},
       {"::/0"},
       0,
       0,
       {{"192.0.2.1", ""}, {"2001:db8::1", denied.c_str()}}},
      {"malformed entries are skipped",
       {"not-a-network", "192.0.2.0/24"},
       {"999.1.1.1", "10.0.0.0/33"},
       0,
       0,
       {{"192.0.2.9", ""}, {"10.0.0.1", not_allowed.c_str()}}},
      {"total limit",
       {},
       {},
       2,
       0,
       {{"192.0.2.1", ""}, {"192.0.2.2", ""}, {"192.0.2.3", too_many.c_str()}}},
      {"per-address limit",
       {},
       {},
       0,
       2,
       {{"192.0.2.1", ""},
        {"::ffff:192.0.2.1", ""},
        {"192.0.2.1", too_many_ip.c_str()},
        {"192.0.2.2", ""}}},
      {"total limit is tested before the per-address one",
       {},
       {},
       1,
       1,
       {{"192.0.2.1", ""}, {"192.0.2.1", too_many.c_str()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::SecurityConfig s;
    s.allow = c.allow;
    s.deny = c.deny;
    s.max_connections = c.max_total;
    s.max_connections_per_ip = c.max_per_ip;
    auto g = Make(s);
    std::vector<Ticket> open;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.address);
      auto t = g->Admit("sftp", A(step.address));
      if (std::string(step.want).empty()) {
        ASSERT_TRUE(t.ok()) << t.status().message();
        EXPECT_TRUE(t->counted());
        open.push_back(std::move(*t));
      } else {
        ASSERT_FALSE(t.ok());
        EXPECT_TRUE(base::Is(t.status(), kErrRefused));
        EXPECT_EQ(t.status().message(), step.want);
      }
    }
    EXPECT_EQ(g->Connections(), static_cast<int64_t>(open.size()));
    open.clear();
    EXPECT_EQ(g->Connections(), 0);
  }
}

TEST_F(GuardTest, ClosingGivesThePlaceBack) {
  config::SecurityConfig s;
  s.max_connections_per_ip = 2;
  auto g = Make(s);
  const Address a = A("192.0.2.1");
  auto t1 = g->Admit("ftp", a);
  auto t2 = g->Admit("ftp", a);
  ASSERT_TRUE(t1.ok() && t2.ok());
  EXPECT_FALSE(g->Admit("ftp", a).ok());
  Ticket moved = std::move(*t1);
  t1->Release();  // moved-from: holds nothing
  EXPECT_EQ(g->Connections(a), 2);
  moved.Release();
  moved.Release();  // only the first release counts
  EXPECT_EQ(g->Connections(a), 1);
  EXPECT_EQ(g->Connections(), 1);
  auto t3 = g->Admit("ftp", a);
  EXPECT_TRUE(t3.ok());
  *t2 = std::move(*t3);  // assigning releases the old place
  EXPECT_EQ(g->Connections(a), 1);
}

TEST_F(GuardTest, BanLengthEscalation) {
  struct Case {
    int64_t ban, mult, cap;
    std::vector<int64_t> want;  // levels 1, 2, ...
  };
  const int64_t big = int64_t{1} << 62;
  const Case cases[] = {
      {15, 2, 240, {15, 30, 60, 120, 240, 240}},
      {15, 2, 60, {15, 30, 60, 60}},
      {15, 1, 240, {15, 15, 15}},          // below 2: no escalation
      {15, 2, 0, {15, 15, 15}},            // no cap: no escalation rather than a zero ban
      {10, 3, 100, {10, 30, 90, 100}},     // the cap cuts a step short
      {7, 1000, big, {7, 7000, 7000000}},  // large but exact
      {big, 1000, big, {big, big, big}},   // no overflow
      {15, 2, 10, {10, 10}},               // a cap below the first ban still bounds it
  };
  for (const Case& c : cases) {
    config::SecurityConfig s = Blocking(3, c.ban, c.mult, c.cap, 24);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(BanMinutes(s, static_cast<int64_t>(i + 1)), c.want[i])
          << "ban " << c.ban << " x" << c.mult << " cap " << c.cap << " level " << i + 1;
    }
  }
  EXPECT_EQ(BanMinutes(Blocking(3, 15, 2, 240, 24), int64_t{1} << 40), 240);
}

TEST_F(GuardTest, RepeatedBlocksEscalateAndReportTheirLevel) {
  auto g = Make(Blocking(3, 15, 2, 240, 24));
  const Address a = A("203.0.113.4");
  const int64_t want[] = {15, 30, 60, 120, 240, 240};
  for (int64_t level = 1; level <= 6; ++level) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(g->Blocked(a));
      g->LoginFailed("203.0.113.4:5000");
    }
    ASSERT_TRUE(g->Blocked(a));
    auto blocks = g->Blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].Level, level);
    EXPECT_EQ(blocks[0].Until, Wall() + minutes(want[level - 1]));
    auto t = g->Admit("sftp", a);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.status().message(), kReasonBlocked);
    // Just before the end still blocked; at the end free again.
    Advance(minutes(want[level - 1]) - seconds(1));
    EXPECT_TRUE(g->Blocked("203.0.113.4:1"));
    Advance(seconds(1));
    EXPECT_FALSE(g->Blocked(a));
  }
  auto lines = capture_->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "blocked remote=203.0.113.4 minutes=240 level=6 reason=too many wrong "
                      "passwords"),
            lines.end());
}

TEST_F(GuardTest, FailuresCountWithinTenMinutes) {
  auto g = Make(Blocking(3, 15, 1, 0, 0));
  const Address a = A("2001:db8::7"), b = A("2001:db8::8");
  // Spread over 11 minutes: the first has aged out when the third comes.
  g->LoginFailed(a);
  Advance(minutes(5) + seconds(30));
  g->LoginFailed(a);
  Advance(minutes(5) + seconds(30));
  g->LoginFailed(a);
  EXPECT_FALSE(g->Blocked(a));
  // Within ten minutes (the third just under the window).
  g->LoginFailed(b);
  Advance(minutes(9));
  g->LoginFailed("[2001:db8::8%eth1]:22");
  Advance(seconds(59));
  g->LoginFailed(b);
  EXPECT_TRUE(g->Blocked(b));
  EXPECT_FALSE(g->Blocked(a));
  // A failure exactly ten minutes old no longer counts.
  const Address c = A("2001:db8::9");
  g->LoginFailed(c);
  Advance(minutes(5));
  g->LoginFailed(c);
  Advance(minutes(5));
  g->LoginFailed(c);
  EXPECT_FALSE(g->Blocked(c));
  // Unreadable addresses are ignored.
  g->LoginFailed("not an address");
  EXPECT_FALSE(g->Blocked("not an address"));
}

TEST_F(GuardTest, BanMemoryRunsOut) {
  // 15 minutes, x2, cap 60, memory 24 hours.
  auto g = Make(Blocking(1, 15, 2, 60, 24));
  const Address a = A("192.0.2.44");
  auto block = [&] {
    g->LoginFailed(a);
    auto b = g->Blocks();
    EXPECT_EQ(b.size(), 1u);
    return b.empty() ? Block{} : b[0];
  };
  EXPECT_EQ(block().Level, 1);
  Advance(hours(1));
  EXPECT_EQ(block().Level, 2);
  Advance(hours(1));
  EXPECT_EQ(block().Level, 3);
  Advance(hours(1));
  Block fourth = block();
  EXPECT_EQ(fourth.Level, 4);
  EXPECT_EQ(fourth.Until, Wall() + minutes(60));
  // Memory counts from the end of the last block: one second short still escalates.
  Advance(minutes(60) + hours(24) - seconds(1));
  EXPECT_EQ(block().Level, 5);
  // Forgotten after the window, also when prune has run in between.
  Advance(minutes(60) + hours(24));
  EXPECT_TRUE(g->Admit("ftp", A("192.0.2.45")).ok());  // admissions prune
  EXPECT_EQ(block().Level, 1);
}

TEST_F(GuardTest, UnblockLiftsTheBlockButKeepsTheHistory) {
  auto g = Make(Blocking(2, 15, 2, 240, 24));
  const Address a = A("192.0.2.8");
  g->LoginFailed(a);
  g->LoginFailed(a);
  ASSERT_TRUE(g->Blocked(a));
  capture_->Take();

  EXPECT_FALSE(g->Unblock("192.0.2.9"));
  EXPECT_FALSE(g->Unblock("not an address"));
  EXPECT_FALSE(g->Unblock("192.0.2.8:22"));  // a bare address is expected
  EXPECT_TRUE(capture_->Lines().empty());

  EXPECT_TRUE(g->Unblock("::ffff:192.0.2.8"));  // the mapped spelling is the same address
  EXPECT_FALSE(g->Blocked(a));
  EXPECT_TRUE(g->Admit("sftp", a).ok());
  EXPECT_EQ(capture_->Take(), std::vector<std::string>{"unblocked remote=192.0.2.8"});
  EXPECT_FALSE(g->Unblock("192.0.2.8"));
  EXPECT_TRUE(capture_->Lines().empty());

  // Failures were forgotten: one more is not enough; two block at level 2.
  g->LoginFailed(a);
  EXPECT_FALSE(g->Blocked(a));
  g->LoginFailed(a);
  ASSERT_EQ(g->Blocks().size(), 1u);
  EXPECT_EQ(g->Blocks()[0].Level, 2);
  EXPECT_EQ(g->Blocks()[0].Until, Wall() + minutes(30));

  // A block that has run out is not lifted again.
  Advance(minutes(31));
  EXPECT_FALSE(g->Unblock("192.0.2.8"));
}

// What a guard hands to the other nodes, as text.
class Recorder : public Shared {
 public:
  void Failed(const Address& a) override { Add("failed " + a.String()); }
  void Blocked(const Address& a, int64_t minutes, int64_t level) override {
    Add("blocked " + a.String() + " " + std::to_string(minutes) + " " + std::to_string(level));
  }
  void Unblocked(const Address& a) override { Add("unblocked " + a.String()); }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(GuardTest, SharedRecordsGoOutAndBlocksFromOtherNodesComeIn) {
  auto g = Make(Blocking(2, 15, 2, 240, 24));
  auto rec = std::make_shared<Recorder>();
  g->SetShared(rec);
  const Address a = A("192.0.2.8");
  const Address b = A("2001:db8::5");
  g->LoginFailed(a);
  g->LoginFailed(a);
  EXPECT_EQ(rec->Take(), (std::vector<std::string>{"failed 192.0.2.8", "failed 192.0.2.8",
                                                   "blocked 192.0.2.8 15 1"}));
  EXPECT_TRUE(g->Unblock("192.0.2.8"));
  // Lifted everywhere, also where this node saw no block.
  EXPECT_FALSE(g->Unblock("192.0.2.9"));
  EXPECT_EQ(rec->Take(), (std::vector<std::string>{"unblocked 192.0.2.8", "unblocked 192.0.2.9"}));
  capture_->Take();

  // Another node's block: refused here for its remaining time, neither
  // logged as a new block nor handed back out.
  ASSERT_TRUE(g->TakeBlock(b, minutes(5), 2));
  EXPECT_TRUE(g->Blocked(b));
  EXPECT_FALSE(g->Admit("sftp", b).ok());
  ASSERT_EQ(g->Blocks().size(), 1u);
  EXPECT_EQ(g->Blocks()[0].Until, Wall() + minutes(5));
  EXPECT_EQ(g->Blocks()[0].Level, 2);
  // A shorter one does not cut it.
  ASSERT_TRUE(g->TakeBlock(b, minutes(1), 1));
  EXPECT_EQ(g->Blocks()[0].Until, Wall() + minutes(5));
  Advance(minutes(5));
  EXPECT_FALSE(g->Blocked(b));
  // Its level counts for the escalation of this node's next block.
  g->LoginFailed(b);
  g->LoginFailed(b);
  EXPECT_EQ(g->Blocks()[0].Level, 3);
  EXPECT_TRUE(g->TakeUnblock(b));
  EXPECT_FALSE(g->Blocked(b));
  EXPECT_FALSE(g->TakeUnblock(b));
  EXPECT_EQ(rec->Take(), (std::vector<std::string>{"failed 2001:db8::5", "failed 2001:db8::5",
                                                   "blocked 2001:db8::5 60 3"}));
  for (const std::string& line : capture_->Take()) {
    EXPECT_EQ(line.find("unblocked"), std::string::npos) << line;
  }

  // With blocking off nothing is taken.
  g->Configure(config::SecurityConfig{});
  EXPECT_FALSE(g->TakeBlock(b, minutes(5), 1));
  EXPECT_FALSE(g->Blocked(b));
}

TEST_F(GuardTest, RefusalsAreLoggedOncePerMinutePerAddressAndReason) {
  config::SecurityConfig s;
  s.deny = {"192.0.2.0/24"};
  s.max_connections = 1;
  auto g = Make(s);
  auto held = g->Admit("ftp", A("198.51.100.1"));
  ASSERT_TRUE(held.ok());
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(g->Admit("ftp", A("192.0.2.1")).ok());
    EXPECT_FALSE(g->Admit("ftps", A("203.0.113.1")).ok());
    Advance(std::chrono::milliseconds(50));  // 1,000 in 50 seconds
  }
  EXPECT_EQ(capture_->Take(),
            (std::vector<std::string>{
                "refused proto=ftp remote=192.0.2.1 reason=address is on the refuse list",
                "refused proto=ftps remote=203.0.113.1 reason=too many connections"}));
  // Another address is another pair.
  EXPECT_FALSE(g->Admit("ftp", A("192.0.2.2")).ok());
  EXPECT_EQ(capture_->Take().size(), 1u);
  // A minute after the last logged one, it is logged again; the minute that
  // ended is summed up, as some of its refusals had no record.
  Advance(seconds(10));
  EXPECT_FALSE(g->Admit("sftp", A("192.0.2.1")).ok());
  auto lines = WaitForLines(2);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "refused proto=sftp remote=192.0.2.1 reason=address is on the refuse list",
                "refused_summary count=2001 unlogged=1998 summary=2001 connections refused in the "
                "last minute"}));
}

TEST_F(GuardTest, ProxyRefusalsAreLoggedAndLimitedLikeTheGuardsOwn) {
  auto g = Make(config::SecurityConfig{});
  for (int i = 0; i < 100; ++i) {
    auto st = g->Refuse("sftp", A("192.0.2.1"), kReasonUntrustedProxy);
    EXPECT_TRUE(base::Is(st, kErrRefused));
    EXPECT_EQ(st.message(), kReasonUntrustedProxy);
    EXPECT_FALSE(g->Refuse("ftp", A("10.0.0.1"), kReasonBadProxyHeader).ok());
  }
  EXPECT_EQ(capture_->Take(),
            (std::vector<std::string>{
                "refused proto=sftp remote=192.0.2.1 reason=address is not a trusted proxy",
                "refused proto=ftp remote=10.0.0.1 reason=no valid PROXY protocol header"}));
  // Nothing is counted as a connection.
  EXPECT_EQ(g->Connections(), 0);
}

TEST_F(GuardTest, ASprayFromManyAddressesLogsLittleAndKeepsNoRecords) {
  config::SecurityConfig s;
  s.allow = {"192.0.2.0/24"};
  auto g = Make(s);
  // 100,000 addresses in 50 seconds, each refused once.
  constexpr int kSpray = 100000;
  for (int i = 0; i < kSpray; ++i) {
    uint32_t v = (10u << 24) | static_cast<uint32_t>(i);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(v);
    auto a = Address::FromSockaddr(reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
    ASSERT_TRUE(a);
    EXPECT_FALSE(g->Admit("ftp", *a).ok());
    if (i % 2000 == 0) Advance(seconds(1));
  }
  EXPECT_EQ(capture_->Take().size(), static_cast<std::size_t>(kRefusedPerMinute));
  EXPECT_LE(g->Tracked(), static_cast<std::size_t>(kRefusedPerMinute));
  // The summary comes once the minute is over, without another connection.
  Advance(seconds(11));
  EXPECT_EQ(WaitForLines(1),
            std::vector<std::string>{"refused_summary count=100000 unlogged=99970 "
                                     "summary=100000 connections refused in the last minute"});
  // A new minute has a new allowance; a minute whose refusals were all
  // logged needs no summary.
  EXPECT_FALSE(g->Admit("ftp", A("203.0.113.9")).ok());
  EXPECT_EQ(capture_->Take(),
            std::vector<std::string>{
                "refused proto=ftp remote=203.0.113.9 reason=address is not on the allow list"});
  Advance(seconds(61));
  EXPECT_FALSE(g->Admit("ftp", A("203.0.113.10")).ok());
  EXPECT_EQ(capture_->Take().size(), 1u);
  // Admitted connections still come and go.
  EXPECT_TRUE(g->Admit("sftp", A("192.0.2.7")).ok());
  EXPECT_EQ(g->Connections(), 0);
}

TEST_F(GuardTest, TheTableIsCappedAndKeepsBlocksAndConnections) {
  // Records that may go, by kind: failures go before ban histories; active
  // blocks and counted connections never go.
  auto g = Make(Blocking(2, 60, 2, 240, 24));
  const Address blocked = A("198.51.100.1"), history = A("198.51.100.2"),
                connected = A("198.51.100.3");
  for (const Address& a : {blocked, history}) {
    g->LoginFailed(a);
    g->LoginFailed(a);
  }
  EXPECT_TRUE(g->Unblock("198.51.100.2"));  // its history stays
  auto ticket = g->Admit("sftp", connected);
  ASSERT_TRUE(ticket.ok());
  Advance(minutes(1));
  auto spray = [](uint32_t i) {
    return *Address::Parse("10." + std::to_string((i >> 16) & 255) + "." +
                           std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255));
  };
  const uint32_t n = static_cast<uint32_t>(kMaxTracked) + 10000;
  for (uint32_t i = 0; i < n; ++i) {
    g->LoginFailed(spray(i));
    Advance(std::chrono::microseconds(10));
  }
  EXPECT_LE(g->Tracked(), kMaxTracked);
  EXPECT_TRUE(g->Blocked(blocked));
  EXPECT_EQ(g->Connections(connected), 1);
  // The newest failures are kept: one more blocks; the oldest were forgotten.
  g->LoginFailed(spray(n - 1));
  EXPECT_TRUE(g->Blocked(spray(n - 1)));
  g->LoginFailed(spray(0));
  EXPECT_FALSE(g->Blocked(spray(0)));
  // The history survived: the next block escalates.
  g->LoginFailed(history);
  g->LoginFailed(history);
  auto blocks = g->Blocks();
  auto it = std::find_if(blocks.begin(), blocks.end(),
                         [](const Block& b) { return b.Address == "198.51.100.2"; });
  ASSERT_NE(it, blocks.end());
  EXPECT_EQ(it->Level, 2);
}

TEST_F(GuardTest, ATableFullOfBlocksTakesNoMore) {
  auto g = Make(Blocking(1, 60, 1, 0, 1));
  for (uint32_t i = 0; i < kMaxTracked; ++i) {
    g->LoginFailed(*Address::Parse("10." + std::to_string((i >> 16) & 255) + "." +
                                   std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255)));
  }
  capture_->Take();
  ASSERT_EQ(g->Blocks().size(), kMaxTracked);
  g->LoginFailed(A("192.0.2.1"));
  EXPECT_FALSE(g->Blocked(A("192.0.2.1")));
  EXPECT_EQ(g->Tracked(), kMaxTracked);
  // Connections are still served and counted; blocks stay.
  auto t = g->Admit("ftp", A("192.0.2.2"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(g->Connections(A("192.0.2.2")), 1);
  EXPECT_FALSE(g->Admit("ftp", A("10.0.0.1")).ok());
  EXPECT_EQ(g->Blocks().size(), kMaxTracked);
  // Once the blocks run out there is room again.
  Advance(minutes(61));
  g->LoginFailed(A("192.0.2.1"));
  EXPECT_TRUE(g->Blocked(A("192.0.2.1")));
}

TEST_F(GuardTest, BlocksAndWindowsIgnoreWallClockSteps) {
  struct Case {
    const char* name;
    std::chrono::seconds step;  // wall clock step made right after the block starts
  };
  const Case cases[] = {
      {"stepped back an hour", -seconds(3600)},
      {"corrected from a day in the future", -seconds(86400)},
      {"stepped forward a day", seconds(86400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = Make(Blocking(3, 15, 2, 240, 24));
    const Address a = A("192.0.2.60");
    g->LoginFailed(a);
    clock_.StepWall(c.step);  // the window of failures runs on
    g->LoginFailed(a);
    Advance(minutes(9));
    g->LoginFailed(a);
    ASSERT_TRUE(g->Blocked(a));
    clock_.StepWall(c.step);
    // Reported in wall time: 15 minutes from the (stepped) now.
    auto blocks = g->Blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].Until, Wall() + minutes(15));
    Advance(minutes(15) - seconds(1));
    EXPECT_TRUE(g->Blocked(a));
    Advance(seconds(1));
    EXPECT_FALSE(g->Blocked(a));
    // The ban memory also runs on its own time: a block a day later escalates.
    clock_.StepWall(-c.step);
    Advance(hours(23));
    for (int i = 0; i < 3; ++i) g->LoginFailed(a);
    ASSERT_EQ(g->Blocks().size(), 1u);
    EXPECT_EQ(g->Blocks()[0].Level, 2);
  }
}

TEST_F(GuardTest, SwitchingBlockingOffLiftsEveryBlock) {
  config::SecurityConfig s = Blocking(1, 15, 2, 60, 24);
  auto g = Make(s);
  auto conn = g->Admit("sftp", A("192.0.2.1"));
  ASSERT_TRUE(conn.ok());
  g->LoginFailed(A("192.0.2.1"));
  g->LoginFailed(A("192.0.2.2"));
  EXPECT_EQ(g->Blocks().size(), 2u);

  s.max_login_failures = 0;
  g->Configure(s);
  EXPECT_TRUE(g->Blocks().empty());
  EXPECT_FALSE(g->Blocked(A("192.0.2.2")));
  EXPECT_EQ(g->Connections(), 1);  // counts are kept
  g->LoginFailed(A("192.0.2.2"));  // not recorded while off
  s.max_login_failures = 1;
  g->Configure(s);
  EXPECT_FALSE(g->Blocked(A("192.0.2.2")));
  g->LoginFailed(A("192.0.2.2"));
  ASSERT_EQ(g->Blocks().size(), 1u);
  EXPECT_EQ(g->Blocks()[0].Level, 1);  // the history went too
}

TEST_F(GuardTest, BlocksSkipsRunOutEntriesAndSorts) {
  auto g = Make(Blocking(1, 10, 1, 0, 1));
  g->LoginFailed(A("192.0.2.20"));
  Advance(minutes(1));
  g->LoginFailed(A("192.0.2.3"));
  g->LoginFailed(A("192.0.2.10"));
  g->LoginFailed(A("2001:db8::1"));
  auto blocks = g->Blocks();
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].Address, "192.0.2.20");
  EXPECT_EQ(blocks[1].Address, "192.0.2.10");  // equal ends: byte order of the text
  EXPECT_EQ(blocks[2].Address, "192.0.2.3");
  EXPECT_EQ(blocks[3].Address, "2001:db8::1");

  boost::json::value j = blocks[3].ToJson();
  EXPECT_EQ(j.at("address").as_string(), "2001:db8::1");
  EXPECT_EQ(j.at("level").as_int64(), 1);
  auto until = base::ParseRFC3339(j.at("until").as_string().c_str());
  ASSERT_TRUE(until.ok());
  EXPECT_EQ(until->time, blocks[3].Until);

  Advance(minutes(9));  // the first one ends; no admission has pruned it
  blocks = g->Blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].Address, "192.0.2.10");
}

TEST_F(GuardTest, ParallelAdmissionsBalance) {
  config::SecurityConfig s;
  s.max_connections_per_ip = 1000;
  auto g = Make(s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string ip = "10.0." + std::to_string(t) + "." + std::to_string(i % 7);
        auto ticket = g->Admit("ftp", A(ip.c_str()));
        EXPECT_TRUE(ticket.ok());
        if (i % 3 == 0) g->Blocked(ip + ":1");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(g->Connections(), 0);
  EXPECT_EQ(g->Connections(A("10.0.1.3")), 0);
}

// ---- the accept loop, on loopback ----

int ListenLoopback(sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  return fd;
}

int Connect(const sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the client sees within 5 seconds: -1 nothing yet, 0 closed, else a byte count.
ssize_t WaitRead(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return -1;
  char buf[64];
  return ::read(fd, buf, sizeof buf);
}

TEST_F(GuardTest, ListenerClosesRefusedConnectionsBeforeAnyByte) {
  config::SecurityConfig s;
  s.max_connections_per_ip = 1;
  auto g = Make(s);
  sockaddr_in addr;
  int lfd = ListenLoopback(addr);
  ASSERT_GE(lfd, 0);
  Listener listener(g.get(), lfd, "sftp");

  int c1 = Connect(addr);
  ASSERT_GE(c1, 0);
  auto first = listener.Accept();
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_TRUE(first->ticket.counted());
  EXPECT_EQ(first->remote->String(), "127.0.0.1");
  EXPECT_TRUE(first->remote_text.starts_with("127.0.0.1:"));
  EXPECT_EQ(g->Connections(), 1);

  // The next Accept refuses c2 (same address, limit 1) and waits for c3.
  base::Result<Listener::Conn> next = base::Error("not yet");
  std::thread acceptor([&] { next = listener.Accept(); });
  int c2 = Connect(addr);
  ASSERT_GE(c2, 0);
  EXPECT_EQ(WaitRead(c2), 0) << "refused: closed without a byte";
  first->ticket.Release();
  ::close(first->fd);
  int c3 = Connect(addr);
  ASSERT_GE(c3, 0);
  acceptor.join();
  ASSERT_TRUE(next.ok()) << next.status().message();
  EXPECT_EQ(g->Connections(), 1);
  EXPECT_EQ(capture_->Lines(),
            std::vector<std::string>{"refused proto=sftp remote=127.0.0.1 reason=too many "
                                     "connections from this address"});
  ASSERT_EQ(::write(next->fd, "x", 1), 1);
  EXPECT_EQ(WaitRead(c3), 1);
  ::close(next->fd);
  next->ticket.Release();
  EXPECT_EQ(g->Connections(), 0);
  ::close(c1);
  ::close(c2);
  ::close(c3);
  ::close(lfd);
}

TEST_F(GuardTest, AdmitSocket) {
  config::SecurityConfig s;
  s.deny = {"127.0.0.1"};
  auto g = Make(s);
  // A socket without an IP peer is served unchecked and uncounted.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto t = g->AdmitSocket("ftp", pair[0]);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->counted());
  ::close(pair[0]);
  ::close(pair[1]);

  sockaddr_in addr;
  int lfd = ListenLoopback(addr);
  ASSERT_GE(lfd, 0);
  int c = Connect(addr);
  int fd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  auto refused = g->AdmitSocket("ftp", fd);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), kReasonDenied);
  ::close(fd);
  ::close(c);
  ::close(lfd);
}

}  // namespace
}  // namespace varuzozor::guard
