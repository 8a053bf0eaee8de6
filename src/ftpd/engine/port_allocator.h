// Passive data ports of one range, shared out among the sessions of a server.
//
// Owns: which ports of the range are taken by a session's passive listener,
// so that two sessions never listen on the same port at once. A port a
// session holds is given back when its PortLease ends.
// Uses: base. Thread safety: all methods may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"

namespace varuzozor::ftpd::engine {

class PortAllocator;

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

  // Takes a free port for which `bind` (called without any lock held)
  // succeeds; ports that fail to bind (in use by another program) are
  // skipped. Fails when every port of the range is taken or fails.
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
  uint32_t next_ VZ_GUARDED_BY(mu_) = 0;  // where the next search starts
  int in_use_ VZ_GUARDED_BY(mu_) = 0;
};

}  // namespace varuzozor::ftpd::engine
