#include "guard/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

namespace varuzozor::guard {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr auto kFailureWindow = minutes(10);
constexpr auto kLogEvery = seconds(60);
constexpr auto kPruneEvery = seconds(60);
constexpr auto kSummaryEvery = seconds(60);
// The summary thread looks at the clock at least this often while a summary
// is due, so a replaced clock is followed too.
constexpr auto kSummaryPoll = seconds(1);
// After an eviction pass that freed nothing, new records wait this long
// before the next pass, so a table full of blocks costs no scan per refusal.
constexpr auto kNoRoomPause = seconds(1);

constexpr std::string_view kReasonTexts[] = {kReasonDenied, kReasonNotAllowed, kReasonBlocked,
                                             kReasonTooMany, kReasonTooManyFromAddress,
                                             kReasonUntrustedProxy, kReasonBadProxyHeader};

// t + n units of `unit`, held at the end of the clock's range instead of
// wrapping around (a huge ban or memory setting means "for ever").
template <typename TimePoint>
TimePoint AddSaturated(TimePoint t, int64_t n, nanoseconds unit) {
  using Rep = nanoseconds::rep;
  if (n <= 0) return t;
  Rep step;
  Rep out;
  const Rep from = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  if (__builtin_mul_overflow(n, unit.count(), &step) || __builtin_add_overflow(from, step, &out)) {
    return TimePoint(std::chrono::duration_cast<typename TimePoint::duration>(
        nanoseconds(std::numeric_limits<Rep>::max())));
  }
  return TimePoint(std::chrono::duration_cast<typename TimePoint::duration>(nanoseconds(out)));
}

Instant SystemNow() {
  return Instant{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
}

// The wall time at which monotonic time `t` is reached, seen from `now`.
base::SysTime WallAt(const Instant& now, MonoTime t) {
  if (t <= now.mono) return now.wall - (now.mono - t);
  return AddSaturated(now.wall, std::chrono::duration_cast<nanoseconds>(t - now.mono).count(),
                      nanoseconds(1));
}

}  // namespace

boost::json::value Block::ToJson() const {
  return boost::json::object{
      {"address", Address},
      {"until", base::FormatRFC3339Nano(base::LocalTimestamp(Until))},
      {"level", Level},
  };
}

// ---- Ticket ----

Ticket::Ticket(Ticket&& other) noexcept : guard_(other.guard_), address_(other.address_) {
  other.guard_ = nullptr;
}

Ticket& Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Release();
    guard_ = other.guard_;
    address_ = other.address_;
    other.guard_ = nullptr;
  }
  return *this;
}

void Ticket::Release() {
  if (guard_ == nullptr) return;
  Guard* g = guard_;
  guard_ = nullptr;
  g->Release(address_);
}

// ---- ban length ----

int64_t BanMinutes(const config::SecurityConfig& settings, int64_t level) {
  int64_t length = std::max<int64_t>(settings.ban_minutes, 0);
  const int64_t mult = settings.ban_escalation.multiplier;
  const int64_t cap = settings.ban_escalation.max_minutes;
  // Without a cap there is nothing to escalate towards: every block keeps
  // ban_minutes (multiplying without one would only end at an overflow).
  if (mult < 2 || cap <= 0) return length;
  for (int64_t i = 1; i < level && length > 0; ++i) {
    if (cap / mult < length) {
      length = cap;
      break;
    }
    length *= mult;  // cannot overflow: length <= cap / mult
  }
  return std::min(length, cap);
}

// ---- Guard ----

Guard::Guard(base::Logger log, const config::SecurityConfig& settings)
    : log_(std::move(log)), now_(SystemNow) {
  Configure(settings);
}

Guard::~Guard() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Started under mu_ before stopping_ was set, and never again after.
  if (summaries_.joinable()) summaries_.join();
}

std::unique_ptr<Guard> New(base::Logger log, const config::SecurityConfig& settings) {
  return std::make_unique<Guard>(std::move(log), settings);
}

void Guard::Configure(const config::SecurityConfig& settings) {
  NetworkSet allow = ParseNetworks(settings.allow), deny = ParseNetworks(settings.deny);
  base::MutexLock lock(mu_);
  cfg_ = settings;
  allow_ = std::move(allow);
  deny_ = std::move(deny);
  if (cfg_.max_login_failures <= 0) {
    for (auto it = addrs_.begin(); it != addrs_.end();) {
      State& s = it->second;
      s.failures.clear();
      s.blocked = false;
      s.level = 0;
      if (s.Empty()) {
        it = addrs_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Guard::SetClock(Clock now) {
  {
    base::MutexLock lock(mu_);
    now_ = std::move(now);
  }
  cv_.notify_all();
}

MonoTime Guard::HistoryEnd(const State& s) const {
  return AddSaturated(s.history_until, cfg_.ban_escalation.memory_hours, hours(1));
}

bool Guard::IsBlocked(State& s, MonoTime now) {
  if (!s.blocked) return false;
  if (s.blocked_until > now) return true;
  s.blocked = false;  // run out
  return false;
}

void Guard::DropIfEmpty(Table::iterator it) {
  if (it != addrs_.end() && it->second.Empty()) addrs_.erase(it);
}

void Guard::Prune(MonoTime now, bool force) {
  if (!force && pruned_ && now - last_prune_ < kPruneEvery) return;
  pruned_ = true;
  last_prune_ = now;
  for (auto it = addrs_.begin(); it != addrs_.end();) {
    State& s = it->second;
    if (s.blocked && s.blocked_until <= now) s.blocked = false;
    if (s.level > 0 && HistoryEnd(s) <= now) s.level = 0;
    if (!s.failures.empty() && now - s.failures.back() >= kFailureWindow) s.failures.clear();
    for (int r = 0; r < kReasons; ++r) {
      if ((s.logged_mask & (1u << r)) && now - s.logged[r] >= kLogEvery) {
        s.logged_mask &= static_cast<uint8_t>(~(1u << r));
      }
    }
    if (s.Empty()) {
      it = addrs_.erase(it);
    } else {
      ++it;
    }
  }
}

Guard::State* Guard::Track(const Address& address, MonoTime now) {
  if (auto it = addrs_.find(address); it != addrs_.end()) return &it->second;
  if (addrs_.size() >= kMaxTracked && !MakeRoom(now)) return nullptr;
  return &addrs_[address];
}

bool Guard::MakeRoom(MonoTime now) {
  if (now < no_room_until_) return false;
  Prune(now, true);
  if (addrs_.size() < kMaxTracked) return true;
  // Rank what may go: refusal marks are worth least (losing one costs at most
  // one more "refused" record), then failure lists (a few more password
  // tries), then ban histories (a lower level for a later block); within a
  // kind the oldest goes first. Active blocks and counted connections stay.
  struct Candidate {
    int kind;
    MonoTime at;
    Table::iterator it;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(addrs_.size());
  for (auto it = addrs_.begin(); it != addrs_.end(); ++it) {
    const State& s = it->second;
    if (s.conns > 0 || (s.blocked && s.blocked_until > now)) continue;
    if (s.level > 0) {
      candidates.push_back({2, s.history_until, it});
    } else if (!s.failures.empty()) {
      candidates.push_back({1, s.failures.back(), it});
    } else {
      MonoTime last{};
      for (int r = 0; r < kReasons; ++r) {
        if (s.logged_mask & (1u << r)) last = std::max(last, s.logged[r]);
      }
      candidates.push_back({0, last, it});
    }
  }
  // Free an eighth at once, so that a stream of new addresses costs one pass
  // per many of them rather than one each.
  const std::size_t target = kMaxTracked - kMaxTracked / 8;
  std::size_t n = std::min(candidates.size(), addrs_.size() - std::min(addrs_.size(), target));
  auto before = [](const Candidate& a, const Candidate& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.at < b.at;
  };
  if (n < candidates.size()) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n),
                     candidates.end(), before);
  }
  for (std::size_t i = 0; i < n; ++i) addrs_.erase(candidates[i].it);
  if (addrs_.size() < kMaxTracked) return true;
  no_room_until_ = now + kNoRoomPause;
  return false;
}

bool Guard::CountRefusal(const Address& address, int reason, MonoTime now) {
  if (!window_open_) {
    window_open_ = true;
    window_start_ = now;
    window_refused_ = 0;
    window_logged_ = 0;
  }
  ++window_refused_;
  const uint8_t bit = static_cast<uint8_t>(1u << reason);
  auto it = addrs_.find(address);
  if (it != addrs_.end() && (it->second.logged_mask & bit) &&
      now - it->second.logged[reason] < kLogEvery) {
    return false;  // this address and reason were logged within the minute
  }
  if (window_logged_ >= kRefusedPerMinute) return false;
  // Without room for the mark the record is still written: the minute's
  // limit bounds them anyway.
  if (State* s = Track(address, now)) {
    s->logged_mask |= bit;
    s->logged[reason] = now;
  }
  ++window_logged_;
  return true;
}

std::optional<Guard::Summary> Guard::TakeSummary(MonoTime now) {
  if (!window_open_ || now - window_start_ < kSummaryEvery) return std::nullopt;
  window_open_ = false;
  if (window_refused_ <= window_logged_) return std::nullopt;
  return Summary{window_refused_, window_refused_ - window_logged_};
}

void Guard::LogSummary(const Summary& s) {
  log_.Warn("refused_summary",
            {{"count", s.refused},
             {"unlogged", s.unlogged},
             {"summary", std::to_string(s.refused) + " connections refused in the last minute"}});
}

void Guard::StartSummaries() {
  if (summaries_started_ || stopping_) return;
  summaries_started_ = true;
  try {
    summaries_ = std::thread([this] { SummaryLoop(); });
  } catch (const std::system_error&) {
    // No thread: summaries are then written by the next refusal after the
    // minute, as they are anyway when it comes first.
  }
}

void Guard::SummaryLoop() {
  for (;;) {
    std::optional<Summary> summary;
    {
      base::MutexLock lock(mu_);
      for (;;) {
        if (stopping_) return;
        if (!window_open_ || window_refused_ <= window_logged_) {
          cv_.wait(mu_);
          continue;
        }
        const MonoTime now = now_().mono;
        const MonoTime due = window_start_ + kSummaryEvery;
        if (now >= due) {
          summary = TakeSummary(now);
          break;
        }
        cv_.wait_for(mu_, std::min<nanoseconds>(due - now, kSummaryPoll));
      }
    }
    if (summary) LogSummary(*summary);
  }
}

base::Result<Ticket> Guard::Admit(std::string_view proto, const Address& address) {
  int reason = -1;
  {
    base::MutexLock lock(mu_);
    const MonoTime now = now_().mono;
    Prune(now, false);
    auto it = addrs_.find(address);
    State* s = it == addrs_.end() ? nullptr : &it->second;
    if (deny_.Contains(address)) {
      reason = 0;
    } else if (!allow_.empty() && !allow_.Contains(address)) {
      reason = 1;
    } else if (s != nullptr && IsBlocked(*s, now)) {
      reason = 2;
    } else if (cfg_.max_connections > 0 && total_ >= cfg_.max_connections) {
      reason = 3;
    } else if (cfg_.max_connections_per_ip > 0 && s != nullptr &&
               s->conns >= cfg_.max_connections_per_ip) {
      reason = 4;
    }
    if (reason < 0) {
      // A counted connection always gets its record: these are bounded by
      // the connections themselves.
      if (s == nullptr) s = &addrs_[address];
      ++total_;
      ++s->conns;
      return Ticket(this, address);
    }
  }
  return Refused(proto, address, reason);
}

base::Status Guard::Refuse(std::string_view proto, const Address& address,
                           std::string_view reason) {
  const int n = static_cast<int>(std::size(kReasonTexts));
  for (int i = 0; i < n; ++i) {
    if (kReasonTexts[i] == reason) return Refused(proto, address, i);
  }
  return base::Error(kErrRefused, std::string(reason));
}

base::Status Guard::Refused(std::string_view proto, const Address& address, int reason) {
  static_assert(static_cast<int>(std::size(kReasonTexts)) == kReasons);
  bool log = false, wake = false;
  std::optional<Summary> summary;
  {
    base::MutexLock lock(mu_);
    const MonoTime now = now_().mono;
    summary = TakeSummary(now);
    const bool had_unlogged = window_open_ && window_refused_ > window_logged_;
    log = CountRefusal(address, reason, now);
    if (!log && !had_unlogged) {
      StartSummaries();
      wake = true;
    }
  }
  if (wake) cv_.notify_all();
  if (summary) LogSummary(*summary);
  const std::string_view why = kReasonTexts[reason];
  if (log) {
    log_.Warn("refused", {{"proto", proto}, {"remote", address.String()}, {"reason", why}});
  }
  return base::Error(kErrRefused, std::string(why));
}

base::Result<Ticket> Guard::AdmitSocket(std::string_view proto, int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Ticket();
  auto address = Address::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (!address) return Ticket();
  return Admit(proto, *address);
}

void Guard::Release(const Address& address) {
  base::MutexLock lock(mu_);
  --total_;
  auto it = addrs_.find(address);
  if (it == addrs_.end()) return;
  if (--it->second.conns < 0) it->second.conns = 0;
  DropIfEmpty(it);
}

bool Guard::Blocked(std::string_view remote) {
  auto address = Address::FromRemote(remote);
  return address && Blocked(*address);
}

bool Guard::Blocked(const Address& address) {
  base::MutexLock lock(mu_);
  auto it = addrs_.find(address);
  if (it == addrs_.end()) return false;
  bool blocked = IsBlocked(it->second, now_().mono);
  if (!blocked) DropIfEmpty(it);
  return blocked;
}

void Guard::LoginFailed(std::string_view remote) {
  if (auto address = Address::FromRemote(remote)) LoginFailed(*address);
}

void Guard::LoginFailed(const Address& address) {
  int64_t length = 0, level = 0;
  std::shared_ptr<Shared> shared;
  {
    base::MutexLock lock(mu_);
    if (cfg_.max_login_failures <= 0) return;
    const MonoTime now = now_().mono;
    // With the table full of blocks and live connections the failure goes
    // unrecorded: the cap holds even against many addresses.
    State* s = Track(address, now);
    if (s == nullptr) return;
    shared = shared_;
    std::erase_if(s->failures, [&](MonoTime t) { return now - t >= kFailureWindow; });
    s->failures.push_back(now);
    if (static_cast<int64_t>(s->failures.size()) >= cfg_.max_login_failures) {
      s->failures.clear();
      level = (s->level > 0 && now < HistoryEnd(*s)) ? s->level + 1 : 1;
      length = BanMinutes(cfg_, level);
      const MonoTime until = AddSaturated(now, length, minutes(1));
      s->blocked = true;
      s->blocked_until = until;
      s->level = level;
      s->history_until = until;
    }
  }
  if (shared) shared->Failed(address);
  if (level == 0) return;
  log_.Warn("blocked", {{"remote", address.String()},
                        {"minutes", length},
                        {"level", level},
                        {"reason", "too many wrong passwords"}});
  if (shared) shared->Blocked(address, length, level);
}

std::vector<Block> Guard::Blocks() const {
  std::vector<Block> out;
  {
    base::MutexLock lock(mu_);
    const Instant now = now_();
    for (const auto& [address, s] : addrs_) {
      if (s.blocked && s.blocked_until > now.mono) {
        out.push_back(Block{address.String(), WallAt(now, s.blocked_until), s.level});
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const Block& a, const Block& b) {
    if (a.Until != b.Until) return a.Until < b.Until;
    return a.Address < b.Address;
  });
  return out;
}

bool Guard::Unblock(std::string_view text) {
  auto address = Address::Parse(text);
  if (!address) return false;
  bool had = false;
  std::shared_ptr<Shared> shared;
  {
    base::MutexLock lock(mu_);
    shared = shared_;
    auto it = addrs_.find(*address);
    if (it != addrs_.end()) {
      State& s = it->second;
      had = IsBlocked(s, now_().mono);
      s.blocked = false;
      s.failures.clear();
      DropIfEmpty(it);
    }
  }
  if (had) log_.Info("unblocked", {{"remote", address->String()}});
  // The other nodes may hold a block this node's copy has not seen yet.
  if (shared) shared->Unblocked(*address);
  return had;
}

void Guard::SetShared(std::shared_ptr<Shared> shared) {
  base::MutexLock lock(mu_);
  shared_ = std::move(shared);
}

bool Guard::TakeBlock(const Address& address, std::chrono::nanoseconds remaining,
                      int64_t level) {
  base::MutexLock lock(mu_);
  if (cfg_.max_login_failures <= 0 || remaining <= std::chrono::nanoseconds::zero()) return false;
  const MonoTime now = now_().mono;
  State* s = Track(address, now);
  if (s == nullptr) return false;
  const MonoTime until = AddSaturated(now, remaining.count(), std::chrono::nanoseconds(1));
  if (!IsBlocked(*s, now) || s->blocked_until < until) s->blocked_until = until;
  s->blocked = true;
  s->failures.clear();
  s->level = std::max(s->level, level);
  s->history_until = std::max(s->history_until, s->blocked_until);
  return true;
}

bool Guard::TakeUnblock(const Address& address) {
  base::MutexLock lock(mu_);
  auto it = addrs_.find(address);
  if (it == addrs_.end()) return false;
  State& s = it->second;
  bool had = IsBlocked(s, now_().mono);
  s.blocked = false;
  s.failures.clear();
  DropIfEmpty(it);
  return had;
}

int64_t Guard::Connections() const {
  base::MutexLock lock(mu_);
  return total_;
}

int64_t Guard::Connections(const Address& address) const {
  base::MutexLock lock(mu_);
  auto it = addrs_.find(address);
  return it == addrs_.end() ? 0 : it->second.conns;
}

std::size_t Guard::Tracked() const {
  base::MutexLock lock(mu_);
  return addrs_.size();
}

// ---- Listener ----

namespace {

std::string RemoteText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN];
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
    std::string out = "[";
    out += buf;
    out += "]:";
    out += std::to_string(ntohs(in6.sin6_port));
    return out;
  }
  return "";
}

}  // namespace

base::Result<Listener::Conn> Listener::Accept() {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("accept", errno);
    }
    Conn conn;
    conn.fd = fd;
    conn.remote = Address::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    conn.remote_text = RemoteText(ss);
    if (guard_ == nullptr || !conn.remote) return conn;
    auto ticket = guard_->Admit(proto_, *conn.remote);
    if (ticket.ok()) {
      conn.ticket = std::move(*ticket);
      return conn;
    }
    ::close(fd);  // refused: not a byte is sent
  }
}

}  // namespace varuzozor::guard
