#include "ftpd/engine/port_allocator.h"

#include <algorithm>
#include <string>

#include "base/random.h"

namespace varuzozor::ftpd::engine {

PortLease& PortLease::operator=(PortLease&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = std::move(o.owner_);
    port_ = o.port_;
    o.owner_ = nullptr;
  }
  return *this;
}

void PortLease::Release() {
  if (owner_) {
    owner_->Give(port_);
    owner_ = nullptr;
  }
}

int PassiveShare(int ports) {
  const int reserve = std::max(2, ports / 8);
  return std::max(1, ports - reserve);
}

std::shared_ptr<PortAllocator> PortAllocator::New(uint16_t first, uint16_t last) {
  return std::make_shared<PortAllocator>(Token{}, first, last);
}

PortAllocator::PortAllocator(Token, uint16_t first, uint16_t last)
    : first_(first), last_(last), used_(static_cast<size_t>(last - first) + 1, false) {}

namespace {

// A uniform random number below n (n > 0), from the kernel's source: the
// next passive port must not be guessable from the ones handed out before.
uint32_t RandomBelow(uint32_t n) {
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  while (true) {
    uint32_t v = 0;
    if (!base::RandomBytes(&v, sizeof(v)).ok()) return 0;
    if (v < limit) return v % n;
  }
}

}  // namespace

base::Result<PortLease> PortAllocator::Acquire(
    const std::function<base::Status(uint16_t)>& bind) {
  const uint32_t n = static_cast<uint32_t>(last_ - first_) + 1;
  base::Status last_err;
  // Ports that failed to bind stay taken until this call ends, so that the
  // random pick does not try them again.
  std::vector<PortLease> failed;
  for (uint32_t tried = 0; tried < n; ++tried) {
    uint16_t port = 0;
    {
      base::MutexLock lock(mu_);
      // A free port picked at random, so that another client can't predict
      // which port a session will be told to connect to.
      const uint32_t free = n - static_cast<uint32_t>(in_use_);
      if (free == 0) break;
      uint32_t pick = RandomBelow(free);
      for (uint32_t slot = 0; slot < n; ++slot) {
        if (used_[slot]) continue;
        if (pick-- == 0) {
          used_[slot] = true;
          ++in_use_;
          port = static_cast<uint16_t>(first_ + slot);
          break;
        }
      }
    }
    PortLease lease(shared_from_this(), port);
    base::Status st = bind(port);
    if (st.ok()) return lease;
    last_err = st;
    failed.push_back(std::move(lease));
  }
  std::string msg = "no free passive port in " + std::to_string(first_) + "-" +
                    std::to_string(last_);
  if (!last_err.ok()) return base::Wrap(last_err, msg);
  return base::Error(msg);
}

int PortAllocator::InUse() const {
  base::MutexLock lock(mu_);
  return in_use_;
}

void PortAllocator::Give(uint16_t port) {
  base::MutexLock lock(mu_);
  size_t slot = port - first_;
  if (slot < used_.size() && used_[slot]) {
    used_[slot] = false;
    --in_use_;
  }
}

QuotaHold& QuotaHold::operator=(QuotaHold&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = std::move(o.owner_);
    key_ = std::move(o.key_);
    o.owner_ = nullptr;
  }
  return *this;
}

void QuotaHold::Release() {
  if (owner_) {
    owner_->Give(key_);
    owner_ = nullptr;
  }
}

std::shared_ptr<PassiveQuota> PassiveQuota::New(int limit) {
  return std::make_shared<PassiveQuota>(Token{}, limit);
}

std::optional<QuotaHold> PassiveQuota::Take(const std::string& key) {
  {
    base::MutexLock lock(mu_);
    int& n = held_[key];
    if (n >= limit_) return std::nullopt;
    ++n;
  }
  return QuotaHold(shared_from_this(), key);
}

int PassiveQuota::Held(const std::string& key) const {
  base::MutexLock lock(mu_);
  auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second;
}

void PassiveQuota::Give(const std::string& key) {
  base::MutexLock lock(mu_);
  auto it = held_.find(key);
  if (it != held_.end() && --it->second <= 0) held_.erase(it);
}

}  // namespace varuzozor::ftpd::engine
