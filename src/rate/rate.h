// Bandwidth limits: token buckets shared by every connection of one account,
// and one pair for the whole server.
//
// Owns: Bucket (one direction's token bucket), Account (an account's upload
// and download buckets and byte counters, and how many checksums its
// connections run), Flow (what one connection charges
// its bytes to and asks how long to hold its next transfer step) and Limits
// (the registry of accounts, reconfigured in place so that a change reaches
// transfers already running).
//
// Bytes are paid for after they passed: each charge takes a ticket, and the
// connection that took it holds its next step until the bucket has released
// the bytes up to that ticket. Tickets are handed out in order, so the
// connections that share a bucket take turns and none is starved. Nothing
// waits here: the protocol layers arm a timer on their own event loop.
// Without a limit a charge is one counter addition and two branches.
//
// Uses: base. Thread safety: every operation may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace varuzozor::rate {

// Monotonic time in nanoseconds; tests put a fake in.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t Now() const = 0;
};

// The steady clock of the process.
const Clock* SteadyClock();

enum Dir : int { kUp = 0, kDown = 1 };

// One direction's token bucket. The rate is in bytes per second; 0 means no
// limit. Unused credit gathers up to an eighth of a second's worth.
class Bucket {
 public:
  explicit Bucket(const Clock* clock = SteadyClock()) : clock_(clock) {}
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // A new rate applies at once, also to tickets already taken; going from no
  // limit to a limit (or back) starts with an empty bucket and no debt.
  void SetRate(int64_t bytes_per_second) VZ_EXCLUDES(mu_);
  int64_t rate() const { return rate_.load(std::memory_order_relaxed); }
  bool limited() const { return rate() > 0; }
  // Charges n bytes; returns the ticket to wait for (0 without a limit).
  uint64_t Take(int64_t n) VZ_EXCLUDES(mu_);
  // How long until the bytes up to `ticket` are paid for; zero when they are
  // or when there is no limit.
  std::chrono::nanoseconds Wait(uint64_t ticket) VZ_EXCLUDES(mu_);

 private:
  void RefillLocked(int64_t now) VZ_REQUIRES(mu_);

  const Clock* clock_;
  std::atomic<int64_t> rate_{0};
  base::Mutex mu_;
  int64_t cur_rate_ VZ_GUARDED_BY(mu_) = 0;
  double credit_ VZ_GUARDED_BY(mu_) = 0;     // bytes released so far
  uint64_t claimed_ VZ_GUARDED_BY(mu_) = 0;  // bytes charged so far
  int64_t last_ VZ_GUARDED_BY(mu_) = 0;
};

// An upload and a download limit in bytes per second; 0 means none.
struct Limit {
  int64_t up = 0;
  int64_t down = 0;
  friend bool operator==(const Limit&, const Limit&) = default;
};

// What Limits::Configure takes.
struct Settings {
  Limit defaults;                         // accounts without a limit of their own
  Limit total;                            // the whole server
  std::map<std::string, Limit> accounts;  // an account's own; 0 takes the default
};

// One account's buckets and the bytes its connections moved.
class Account {
 public:
  Account(std::string name, const Clock* clock)
      : name_(std::move(name)), buckets_{{Bucket(clock), Bucket(clock)}} {}
  const std::string& name() const { return name_; }
  Bucket& bucket(Dir d) { return buckets_[d]; }
  int64_t bytes(Dir d) const { return bytes_[d].load(std::memory_order_relaxed); }

 private:
  friend class Flow;
  const std::string name_;
  std::array<Bucket, 2> buckets_;
  std::array<std::atomic<int64_t>, 2> bytes_{};
  std::atomic<int> checksums_{0};
};

// What one connection charges its bytes to.
class Flow {
 public:
  Flow(std::shared_ptr<Account> account, std::shared_ptr<Account> total)
      : account_(std::move(account)), total_(std::move(total)) {}

  // Charges bytes that passed in direction d.
  void Count(Dir d, int64_t n) {
    account_->bytes_[d].fetch_add(n, std::memory_order_relaxed);
    if (account_->buckets_[d].limited()) Keep(ticket_[d][0], account_->buckets_[d].Take(n));
    if (total_->buckets_[d].limited()) Keep(ticket_[d][1], total_->buckets_[d].Take(n));
  }
  // Whether a limit applies to direction d now.
  bool Limited(Dir d) const {
    return account_->buckets_[d].limited() || total_->buckets_[d].limited();
  }
  // How long this connection holds its next step in direction d; zero: go.
  std::chrono::nanoseconds Delay(Dir d);
  const std::string& account() const { return account_->name(); }
  // Takes one of the `most` checksums that the account's connections may
  // run at once; false when all are taken. EndChecksum gives it back.
  bool BeginChecksum(int most) {
    int cur = account_->checksums_.load(std::memory_order_relaxed);
    do {
      if (cur >= most) return false;
    } while (!account_->checksums_.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed));
    return true;
  }
  void EndChecksum() { account_->checksums_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  static void Keep(std::atomic<uint64_t>& slot, uint64_t ticket) {
    // Tickets only grow; concurrent charges keep the larger one.
    uint64_t cur = slot.load(std::memory_order_relaxed);
    while (cur < ticket && !slot.compare_exchange_weak(cur, ticket, std::memory_order_relaxed)) {
    }
  }

  const std::shared_ptr<Account> account_;
  const std::shared_ptr<Account> total_;
  std::array<std::array<std::atomic<uint64_t>, 2>, 2> ticket_{};  // [dir][account, total]
};

// One account's current transfer rate, for the dashboard.
struct AccountRate {
  std::string account;
  int64_t up = 0;    // bytes per second
  int64_t down = 0;  // bytes per second
  Limit limit;       // the limit in force, bytes per second
};

// The accounts' and the server's buckets. One per program, kept across
// server restarts, so that running transfers follow a new configuration.
class Limits {
 public:
  explicit Limits(const Clock* clock = SteadyClock());
  Limits(const Limits&) = delete;
  Limits& operator=(const Limits&) = delete;

  // Sets every bucket from `s`; connections already open follow at once.
  void Configure(Settings s) VZ_EXCLUDES(mu_);
  // The flow of a new connection of `account`.
  std::shared_ptr<Flow> Open(const std::string& account) VZ_EXCLUDES(mu_);
  // The configured accounts and those with connections, by name. Each rate
  // is averaged over the time since the previous reading (at least a second;
  // within a second the previous figure is repeated).
  std::vector<AccountRate> Rates() VZ_EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<Account> account;
    int64_t sampled_at = 0;  // 0: never read
    std::array<int64_t, 2> sampled_bytes{};
    std::array<int64_t, 2> rate{};
  };
  Limit LimitOfLocked(const std::string& account) const VZ_REQUIRES(mu_);

  const Clock* clock_;
  std::shared_ptr<Account> total_;
  base::Mutex mu_;
  Settings settings_ VZ_GUARDED_BY(mu_);
  std::map<std::string, Entry> accounts_ VZ_GUARDED_BY(mu_);
};

}  // namespace varuzozor::rate
