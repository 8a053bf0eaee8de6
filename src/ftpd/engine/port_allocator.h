// Passive data ports of one range, shared out among the sessions of a server.
//
// Owns: which ports of the range are taken by a session's passive listener,
// so that two sessions never listen on the same port at once. A port a
// session holds is given back when its PortLease ends; and how many passive
// listeners each account holds at once (PassiveQuota).
// Uses: base. Thread safety: all methods may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"

namespace varuzozor::ftpd::engine {

class PortAllocator;

// Passive listeners one account may hold at once on a range of `ports`
// ports: all but a reserve that only other accounts can take, max(2,
// ports / 8) ports, so that one account's parallel transfers can use what is
// free without starving the others (at least 1 for the account).
int PassiveShare(int ports);

// A port taken from a PortAllocator; moving moves it, ending gives it back.
class PortLease {
 public:
  PortLease() = default;
  PortLease(PortLease&& o) noexcept : owner_(o.owner_), port_(o.port_) { o.owner_ = nullptr; }
  PortLease& operator=(PortLease&& o) noexcept;
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;
  ~PortLease() { Release(); }

  void Release();
  uint16_t port() const { return port_; }
  bool held() const { return owner_ != nullptr; }

 private:
  friend class PortAllocator;
  PortLease(std::shared_ptr<PortAllocator> owner, uint16_t port)
      : owner_(std::move(owner)), port_(port) {}

  std::shared_ptr<PortAllocator> owner_;
  uint16_t port_ = 0;
};

class PortAllocator : public std::enable_shared_from_this<PortAllocator> {
 public:
  // Ports first..last inclusive (1..65535, first <= last).
  static std::shared_ptr<PortAllocator> New(uint16_t first, uint16_t last);

  // Takes a free port, picked at random, for which `bind` (called without
  // any lock held) succeeds; ports that fail to bind (in use by another
  // program) are skipped. Fails when every port of the range is taken or fails.
  base::Result<PortLease> Acquire(const std::function<base::Status(uint16_t)>& bind)
      VZ_EXCLUDES(mu_);
  // Ports currently leased.
  int InUse() const VZ_EXCLUDES(mu_);

  struct Token {
    explicit Token() = default;
  };
  PortAllocator(Token, uint16_t first, uint16_t last);

 private:
  friend class PortLease;
  void Give(uint16_t port) VZ_EXCLUDES(mu_);

  const uint16_t first_;
  const uint16_t last_;
  mutable base::Mutex mu_;
  std::vector<bool> used_ VZ_GUARDED_BY(mu_);
  int in_use_ VZ_GUARDED_BY(mu_) = 0;
};

class PassiveQuota;

// One passive listener counted against its account; ending gives it back.
class QuotaHold {
 public:
  QuotaHold() = default;
  QuotaHold(QuotaHold&& o) noexcept : owner_(std::move(o.owner_)), key_(std::move(o.key_)) {
    o.owner_ = nullptr;
  }
  QuotaHold& operator=(QuotaHold&& o) noexcept;
  QuotaHold(const QuotaHold&) = delete;
  QuotaHold& operator=(const QuotaHold&) = delete;
  ~QuotaHold() { Release(); }

  void Release();

 private:
  friend class PassiveQuota;
  QuotaHold(std::shared_ptr<PassiveQuota> owner, std::string key)
      : owner_(std::move(owner)), key_(std::move(key)) {}

  std::shared_ptr<PassiveQuota> owner_;
  std::string key_;
};

// How many passive listeners each account holds at once, up to a limit, so
// that the sessions of one account can't take every port of the range.
class PassiveQuota : public std::enable_shared_from_this<PassiveQuota> {
 public:
  // At most `limit` (>= 1) listeners per key.
  static std::shared_ptr<PassiveQuota> New(int limit);

  // A hold for `key`, or none when the key holds `limit` already.
  std::optional<QuotaHold> Take(const std::string& key) VZ_EXCLUDES(mu_);
  int Held(const std::string& key) const VZ_EXCLUDES(mu_);
  int limit() const { return limit_; }

  struct Token {
    explicit Token() = default;
  };
  PassiveQuota(Token, int limit) : limit_(limit < 1 ? 1 : limit) {}

 private:
  friend class QuotaHold;
  void Give(const std::string& key) VZ_EXCLUDES(mu_);

  const int limit_;
  mutable base::Mutex mu_;
  std::map<std::string, int> held_ VZ_GUARDED_BY(mu_);
};

}  // namespace varuzozor::ftpd::engine
