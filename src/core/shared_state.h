// The state that nodes serving side by side share.
//
// A single node (and a failover node, which serves alone) shares nothing:
// its own tables are the whole record, which is LocalSharedState. Active
// nodes share the guard's blocks through etcd (EtcdSharedState):
//
//  - a block made here is written once, as "<prefix>guard/ban/<address>"
//    under a lease as long as the block, so it ends by itself everywhere;
//    an administrator's unblock deletes that key, which lifts it everywhere;
//  - every node follows those keys with a Mirror, so admission and sign-in
//    ask etcd nothing: they read the guard's own table as on a single node;
//  - wrong-password counts stay each node's own (a block needs the limit
//    reached at one node); only the blocks they lead to are shared.
//
// When etcd can't be reached the node goes on serving with what it last
// knew, reports itself degraded and logs "cluster_degraded"; blocks and
// unblocks made meanwhile are kept (the latest per address) and written
// once etcd is back ("cluster_recovered"), and the Mirror reads the keys
// afresh, so each side catches up with the other.
//
// Uses: cluster (etcd, mirror), guard, base. Thread safety: every method
// may be called from any thread; the guard is called with no lock of ours
// held, from the mirror's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/log.h"
#include "config/config.h"
#include "guard/guard.h"

namespace varuzozor::core {

class SharedState {
 public:
  virtual ~SharedState() = default;
  // "local" or "etcd".
  virtual const char* Kind() const = 0;
  // Whether the shared store can't be reached now, so this node serves with
  // its last copy of the shared state.
  bool Degraded() const { return degraded_->load(); }
  // The same, readable after this is gone (reads false then once it ended).
  std::shared_ptr<const std::atomic<bool>> DegradedFlag() const { return degraded_; }

 protected:
  void SetDegraded(bool degraded) { degraded_->store(degraded); }

 private:
  std::shared_ptr<std::atomic<bool>> degraded_ = std::make_shared<std::atomic<bool>>(false);
};

// Today's single node: nothing leaves the process.
class LocalSharedState final : public SharedState {
 public:
  const char* Kind() const override { return "local"; }
};

struct EtcdSharedOptions {
  std::chrono::milliseconds timeout{2000};       // of each request
  std::chrono::milliseconds min_backoff{200};    // of the mirror's retries
  std::chrono::milliseconds max_backoff{5000};
  std::chrono::milliseconds write_retry{1000};   // of writes that found etcd away
};

// Shares `guard`'s blocks through etcd at `cfg` until destroyed; `guard`
// must outlive it. Starts at once and never fails: an etcd that can't be
// reached makes it degraded until it answers.
std::unique_ptr<SharedState> StartEtcdSharedState(const config::EtcdConfig& cfg,
                                                  guard::Guard* guard, base::Logger log,
                                                  EtcdSharedOptions options = {});

}  // namespace varuzozor::core
