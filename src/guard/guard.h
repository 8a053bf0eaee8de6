// The connection guard.
//
// Owns: the decision, for every TCP connection that reaches a file server,
// whether it is served (deny and allow networks, blocks after wrong
// passwords, connection limits in total and per address), the connection
// counts, the wrong-password records with their escalating blocks, and the
// upload limit the file systems enforce. One Guard lives as long as the
// program; server restarts reuse it and configuration changes only replace
// its settings.
//
// How servers use it: every accepted socket goes through Admit (or the
// Listener helper for a plain accept loop) before anything is sent on it. A
// refused socket is closed at once, so the client never sees a greeting; an
// admitted one holds a Ticket whose destruction (or Release) gives the count
// back. Sign-in code asks Blocked and reports LoginFailed.
//
// Uses: base, config. Thread safety: every method may be called from any
// thread; one lock guards all state, and nothing is logged while it is held.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// One blocked address, as reported.
struct Block {
  std::string Address;  // the address as text
  base::SysTime Until;  // when the block ends
  int64_t Level = 0;    // from the history record; 0 when there is none

  // {"address": ..., "until": RFC 3339 with fraction and local offset, "level": ...}
  boost::json::value ToJson() const;
};

using Clock = std::function<base::SysTime()>;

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

class Guard {
 public:
  // A guard with empty tables and these settings.
  Guard(base::Logger log, const config::SecurityConfig& settings);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Replaces the settings. Switching blocking off (max_login_failures 0)
  // lifts every block and forgets every record; connection counts stay.
  // Network entries that do not parse are skipped (validation reports them).
  void Configure(const config::SecurityConfig& settings) VZ_EXCLUDES(mu_);
  // Replaces the clock (tests).
  void SetClock(Clock now) VZ_EXCLUDES(mu_);

  // Admits a connection from `address` for protocol `proto` ("sftp", "ftp",
  // "ftps"), or refuses it with kErrRefused and the reason as message. A
  // refusal is logged as "refused", at most once a minute per address and
  // reason; the caller closes the connection without a word.
  base::Result<Ticket> Admit(std::string_view proto, const Address& address) VZ_EXCLUDES(mu_);
  // Admit for a connected socket. A socket whose peer address can't be read
  // (or is no IP address) is admitted unchecked with an empty Ticket.
  base::Result<Ticket> AdmitSocket(std::string_view proto, int fd) VZ_EXCLUDES(mu_);

  // The upload limit in bytes; 0 for none.
  int64_t MaxUpload() const VZ_EXCLUDES(mu_);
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

  // Connections being served, in total and from one address.
  int64_t Connections() const VZ_EXCLUDES(mu_);
  int64_t Connections(const Address& address) const VZ_EXCLUDES(mu_);

 private:
  friend class Ticket;
  static constexpr int kReasons = 5;

  // Everything known about one address; dropped when it holds nothing.
  struct State {
    int64_t conns = 0;
    std::vector<base::SysTime> failures;  // recent wrong passwords, oldest first
    bool blocked = false;
    base::SysTime blocked_until{};
    int64_t level = 0;  // of the last block; 0: no history
    base::SysTime history_until{};
    uint8_t logged_mask = 0;  // which entries of `logged` are set
    base::SysTime logged[kReasons]{};

    bool Empty() const {
      return conns <= 0 && failures.empty() && !blocked && level == 0 && logged_mask == 0;
    }
  };
  using Table = std::unordered_map<Address, State, AddressHash>;

  void Release(const Address& address) VZ_EXCLUDES(mu_);
  void Prune(base::SysTime now) VZ_REQUIRES(mu_);
  bool IsBlocked(State& s, base::SysTime now) VZ_REQUIRES(mu_);
  void DropIfEmpty(Table::iterator it) VZ_REQUIRES(mu_);
  base::SysTime HistoryEnd(const State& s) const VZ_REQUIRES(mu_);

  const base::Logger log_;
  mutable base::Mutex mu_;
  Clock now_ VZ_GUARDED_BY(mu_);
  config::SecurityConfig cfg_ VZ_GUARDED_BY(mu_);
  NetworkSet allow_ VZ_GUARDED_BY(mu_);
  NetworkSet deny_ VZ_GUARDED_BY(mu_);
  int64_t total_ VZ_GUARDED_BY(mu_) = 0;
  Table addrs_ VZ_GUARDED_BY(mu_);
  base::SysTime last_prune_ VZ_GUARDED_BY(mu_){};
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
