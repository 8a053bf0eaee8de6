// The connection guard.
//
// Owns: the decision, for every TCP connection that reaches a file server,
// whether it is served (deny and allow networks, blocks after wrong
// passwords, connection limits in total and per address), the connection
// counts, and the wrong-password records with their escalating blocks. One
// Guard lives as long as the program; server restarts reuse it and
// configuration changes only replace its settings.
//
// How servers use it: every accepted socket goes through Admit (or the
// Listener helper for a plain accept loop) before anything is sent on it. A
// refused socket is closed at once, so the client never sees a greeting; an
// admitted one holds a Ticket whose destruction (or Release) gives the count
// back. Sign-in code asks Blocked and reports LoginFailed.
//
// Refusals are logged at most once a minute per address and reason, and at
// most kRefusedPerMinute times a minute in all; every minute in which some
// refusal went unlogged ends with one "refused_summary" record that counts
// them all. The per-address table is capped at kMaxTracked entries: past it,
// the least useful records go (refusal marks, then failure lists, then ban
// histories, oldest first), never an active block or a counted connection.
//
// Time: every duration (blocks, failure windows, log throttles) runs on the
// monotonic clock, so a wall clock that is stepped neither stretches nor cuts
// a block; the wall clock only dates what is reported.
//
// Uses: base, config. Thread safety: every method may be called from any
// thread; one lock guards all state, and nothing is logged while it is held.
// A thread of the guard's own, started at the first refusal that goes
// unlogged, writes the summaries; the destructor stops it.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "guard/address.h"

namespace varuzozor::guard {

// The error of a refused admission; its message is the reason.
inline const base::Sentinel kErrRefused{"connection refused"};

// Refusal reasons, in the order they are tested.
inline constexpr std::string_view kReasonDenied = "address is on the refuse list";
inline constexpr std::string_view kReasonNotAllowed = "address is not on the allow list";
inline constexpr std::string_view kReasonBlocked = "address is blocked after wrong passwords";
inline constexpr std::string_view kReasonTooMany = "too many connections";
inline constexpr std::string_view kReasonTooManyFromAddress =
    "too many connections from this address";
// On a server behind a load balancer (the PROXY protocol): a peer outside
// the trusted balancers, and a balancer's connection without a valid header.
inline constexpr std::string_view kReasonUntrustedProxy = "address is not a trusted proxy";
inline constexpr std::string_view kReasonBadProxyHeader = "no valid PROXY protocol header";

// One blocked address, as reported.
struct Block {
  std::string Address;  // the address as text
  base::SysTime Until;  // when the block ends
  int64_t Level = 0;    // from the history record; 0 when there is none

  // {"address": ..., "until": RFC 3339 with fraction and local offset, "level": ...}
  boost::json::value ToJson() const;
};

using MonoTime = std::chrono::steady_clock::time_point;

// One reading of the guard's clocks.
struct Instant {
  MonoTime mono;       // measures every duration
  base::SysTime wall;  // dates what is reported
};
using Clock = std::function<Instant()>;

// "refused" records logged in one minute over all addresses; the rest are
// counted in that minute's "refused_summary".
inline constexpr int64_t kRefusedPerMinute = 30;
// Addresses the guard keeps records for, besides those with a connection
// being served (which are bounded by the connections themselves).
inline constexpr std::size_t kMaxTracked = 65536;

class Guard;

// The place an admitted connection holds in the counts. Moving it moves the
// place; the first Release (or the destructor) gives it back. A default
// Ticket holds nothing (a connection whose address could not be read). The
// Guard must outlive its Tickets (it lives as long as the program).
class Ticket {
 public:
  Ticket() = default;
  Ticket(Ticket&& other) noexcept;
  Ticket& operator=(Ticket&& other) noexcept;
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { Release(); }

  void Release();
  bool counted() const { return guard_ != nullptr; }

 private:
  friend class Guard;
  Ticket(Guard* guard, const guard::Address& address) : guard_(guard), address_(address) {}

  Guard* guard_ = nullptr;
  guard::Address address_;
};

// The length of a block at `level` (1 for a first block), in minutes:
// ban_minutes x ban_multiplier^(level-1), capped at ban_max_minutes, without
// overflow. A multiplier below 2, or no cap, leaves every block at ban_minutes.
int64_t BanMinutes(const config::SecurityConfig& settings, int64_t level);

// Where wrong-password records go besides the guard's own table. A single
// node has none: its table is the whole record. Nodes that serve side by
// side hand what happens here to the others through it, and give the guard
// what happened there (TakeBlock, TakeUnblock). Called without the guard's
// lock, on the thread that reported the failure or lifted the block.
class Shared {
 public:
  virtual ~Shared() = default;
  // One wrong password from `address` was counted here.
  virtual void Failed(const Address& address) = 0;
  // This node blocked `address` for `minutes` at `level`.
  virtual void Blocked(const Address& address, int64_t minutes, int64_t level) = 0;
  // An administrator lifted the block of `address` here.
  virtual void Unblocked(const Address& address) = 0;
};

class Guard {
 public:
  // A guard with empty tables and these settings.
  Guard(base::Logger log, const config::SecurityConfig& settings);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Replaces the settings. Switching blocking off (max_login_failures 0)
  // lifts every block and forgets every record; connection counts stay.
  // Network entries that do not parse are skipped (validation reports them).
  void Configure(const config::SecurityConfig& settings) VZ_EXCLUDES(mu_);
  // Replaces the clock (tests). The summary thread also reads it.
  void SetClock(Clock now) VZ_EXCLUDES(mu_);

  // Admits a connection from `address` for protocol `proto` ("sftp", "ftp",
  // "ftps"), or refuses it with kErrRefused and the reason as message. A
  // refusal is logged as "refused", at most once a minute per address and
  // reason and kRefusedPerMinute times a minute in all, and counted in the
  // minute's summary; the caller closes the connection without a word.
  base::Result<Ticket> Admit(std::string_view proto, const Address& address) VZ_EXCLUDES(mu_);
  // Refuses a connection for a reason found outside the guard (one of the
  // proxy reasons above): logged and counted as Admit logs and counts its
  // own refusals. Always kErrRefused with the reason as message.
  base::Status Refuse(std::string_view proto, const Address& address, std::string_view reason)
      VZ_EXCLUDES(mu_);
  // Admit for a connected socket. A socket whose peer address can't be read
  // (or is no IP address) is admitted unchecked with an empty Ticket.
  base::Result<Ticket> AdmitSocket(std::string_view proto, int fd) VZ_EXCLUDES(mu_);

  // Whether the address of `remote` ("host:port", "[host]:port" or a bare
  // address) is blocked now; false when it can't be read.
  bool Blocked(std::string_view remote) VZ_EXCLUDES(mu_);
  bool Blocked(const Address& address) VZ_EXCLUDES(mu_);
  // Records a wrong password from `remote`; enough of them within ten
  // minutes block the address.
  void LoginFailed(std::string_view remote) VZ_EXCLUDES(mu_);
  void LoginFailed(const Address& address) VZ_EXCLUDES(mu_);
  // The current blocks, soonest end first (equal ends by address text).
  std::vector<Block> Blocks() const VZ_EXCLUDES(mu_);
  // Lifts the block of a bare address text and forgets its recent failures
  // (not its history, so a later block still escalates). Whether there was
  // a block; false for a text that is not an IP address.
  bool Unblock(std::string_view address) VZ_EXCLUDES(mu_);

  // Hands this node's failures, blocks and unblocks to `shared` from now on;
  // nullptr: to nobody (the default).
  void SetShared(std::shared_ptr<Shared> shared) VZ_EXCLUDES(mu_);
  // A block another node started: in force here for `remaining` (at least
  // the block already there), at `level` for the escalation of later
  // blocks. Not logged (the node that blocked logged it) and not handed to
  // Shared. False when blocking is off or the table has no room.
  bool TakeBlock(const Address& address, std::chrono::nanoseconds remaining, int64_t level)
      VZ_EXCLUDES(mu_);
  // A block another node lifted; whether one was in force here.
  bool TakeUnblock(const Address& address) VZ_EXCLUDES(mu_);

  // Connections being served, in total and from one address.
  int64_t Connections() const VZ_EXCLUDES(mu_);
  int64_t Connections(const Address& address) const VZ_EXCLUDES(mu_);
  // Addresses the guard holds records for (connections, failures, blocks,
  // ban histories, refusal marks).
  std::size_t Tracked() const VZ_EXCLUDES(mu_);

 private:
  friend class Ticket;
  static constexpr int kReasons = 7;

  // Everything known about one address; dropped when it holds nothing.
  struct State {
    int64_t conns = 0;
    std::vector<MonoTime> failures;  // recent wrong passwords, oldest first
    bool blocked = false;
    MonoTime blocked_until{};
    int64_t level = 0;  // of the last block; 0: no history
    MonoTime history_until{};
    uint8_t logged_mask = 0;  // which entries of `logged` are set
    MonoTime logged[kReasons]{};

    bool Empty() const {
      return conns <= 0 && failures.empty() && !blocked && level == 0 && logged_mask == 0;
    }
  };
  using Table = std::unordered_map<Address, State, AddressHash>;

  // The refusals of one closed minute.
  struct Summary {
    int64_t refused = 0;   // connections refused in it
    int64_t unlogged = 0;  // of them, those without a "refused" record
  };

  void Release(const Address& address) VZ_EXCLUDES(mu_);
  // Counts and logs a refusal (an index of kReasonTexts).
  base::Status Refused(std::string_view proto, const Address& address, int reason)
      VZ_EXCLUDES(mu_);
  void Prune(MonoTime now, bool force) VZ_REQUIRES(mu_);
  bool IsBlocked(State& s, MonoTime now) VZ_REQUIRES(mu_);
  void DropIfEmpty(Table::iterator it) VZ_REQUIRES(mu_);
  MonoTime HistoryEnd(const State& s) const VZ_REQUIRES(mu_);
  // The records of `address`, made if there is room under kMaxTracked (or
  // evicting makes some); null when there is none.
  State* Track(const Address& address, MonoTime now) VZ_REQUIRES(mu_);
  bool MakeRoom(MonoTime now) VZ_REQUIRES(mu_);
  // Counts one refusal; whether it gets a "refused" record of its own.
  bool CountRefusal(const Address& address, int reason, MonoTime now) VZ_REQUIRES(mu_);
  // Closes the refusal minute once it has run out; its summary when some
  // refusal in it went unlogged.
  std::optional<Summary> TakeSummary(MonoTime now) VZ_REQUIRES(mu_);
  void LogSummary(const Summary& s);
  void StartSummaries() VZ_REQUIRES(mu_);
  void SummaryLoop() VZ_EXCLUDES(mu_);

  const base::Logger log_;
  mutable base::Mutex mu_;
  std::shared_ptr<Shared> shared_ VZ_GUARDED_BY(mu_);
  Clock now_ VZ_GUARDED_BY(mu_);
  config::SecurityConfig cfg_ VZ_GUARDED_BY(mu_);
  NetworkSet allow_ VZ_GUARDED_BY(mu_);
  NetworkSet deny_ VZ_GUARDED_BY(mu_);
  int64_t total_ VZ_GUARDED_BY(mu_) = 0;
  Table addrs_ VZ_GUARDED_BY(mu_);
  bool pruned_ VZ_GUARDED_BY(mu_) = false;
  MonoTime last_prune_ VZ_GUARDED_BY(mu_){};
  MonoTime no_room_until_ VZ_GUARDED_BY(mu_){};  // eviction found nothing to free

  // The current refusal minute: it opens at the first refusal after the
  // last one closed.
  bool window_open_ VZ_GUARDED_BY(mu_) = false;
  MonoTime window_start_ VZ_GUARDED_BY(mu_){};
  int64_t window_refused_ VZ_GUARDED_BY(mu_) = 0;
  int64_t window_logged_ VZ_GUARDED_BY(mu_) = 0;

  std::condition_variable_any cv_;  // wakes the summary thread
  bool stopping_ VZ_GUARDED_BY(mu_) = false;
  bool summaries_started_ VZ_GUARDED_BY(mu_) = false;
  std::thread summaries_;  // set once under mu_, joined by the destructor
};

// A new guard (the Manager makes one for the life of the program).
std::unique_ptr<Guard> New(base::Logger log, const config::SecurityConfig& settings);

// A plain accept loop through the guard: Accept returns the next admitted
// connection and closes refused ones before anything is sent on them.
class Listener {
 public:
  struct Conn {
    int fd = -1;                           // the caller's to close
    Ticket ticket;                         // keep until the connection ends
    std::optional<guard::Address> remote;  // none when it could not be read
    std::string remote_text;               // "host:port" or "[host]:port"; "" when unknown
  };

  // `guard` may be null (no checks); `fd` is a listening socket the caller
  // keeps owning.
  Listener(Guard* guard, int fd, std::string proto)
      : guard_(guard), fd_(fd), proto_(std::move(proto)) {}

  // Accepts until a connection is admitted. Accept errors are returned
  // unchanged (ErrnoOf gives the code: EAGAIN on a non-blocking socket whose
  // queue is empty). The new socket is close-on-exec.
  base::Result<Conn> Accept();

 private:
  Guard* guard_;
  int fd_;
  std::string proto_;
};

}  // namespace varuzozor::guard
