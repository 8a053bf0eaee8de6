#include "ftpd/engine/port_allocator.h"

#include <random>
#include <string>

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

std::shared_ptr<PortAllocator> PortAllocator::New(uint16_t first, uint16_t last) {
  return std::make_shared<PortAllocator>(Token{}, first, last);
}

PortAllocator::PortAllocator(Token, uint16_t first, uint16_t last)
    : first_(first), last_(last), used_(static_cast<size_t>(last - first) + 1, false) {
  // A random start spreads sessions over the range instead of all probing
  // the lowest ports, and makes the next port less guessable.
  std::random_device rd;
  next_ = rd() % used_.size();
}

base::Result<PortLease> PortAllocator::Acquire(
    const std::function<base::Status(uint16_t)>& bind) {
  const uint32_t n = static_cast<uint32_t>(last_ - first_) + 1;
  base::Status last_err;
  for (uint32_t tried = 0; tried < n; ++tried) {
    uint16_t port = 0;
    {
      base::MutexLock lock(mu_);
      // Find the next free slot from the rotating start.
      uint32_t i = 0;
      for (; i < n; ++i) {
        uint32_t slot = (next_ + i) % n;
        if (!used_[slot]) {
          used_[slot] = true;
          ++in_use_;
          next_ = (slot + 1) % n;
          port = static_cast<uint16_t>(first_ + slot);
          break;
        }
      }
      if (i == n) break;
    }
    PortLease lease(shared_from_this(), port);
    base::Status st = bind(port);
    if (st.ok()) return lease;
    last_err = st;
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

}  // namespace varuzozor::ftpd::engine
