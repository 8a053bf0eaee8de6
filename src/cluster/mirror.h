// A local copy of every key under one etcd prefix, kept up to date by a
// watch, so that readers ask etcd nothing.
//
// Owns: a thread that reads the keys, follows them with a watch and, when
// etcd can't be reached or the watch breaks off, keeps the last copy, says
// so (Following() turns false, on_state is told) and tries again with a
// growing pause (min_backoff doubling to max_backoff). Each new start reads
// the keys afresh, so deletions made meanwhile are caught up with too.
//
// Uses: cluster/etcd. Thread safety: every method may be called from any
// thread; callbacks run on the mirror's thread, with no lock held, in the
// order of the changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "cluster/etcd.h"

namespace varuzozor::cluster {

class Mirror {
 public:
  struct Options {
    std::chrono::milliseconds min_backoff{200};
    std::chrono::milliseconds max_backoff{5000};
    std::chrono::milliseconds timeout{5000};  // of each request
    // The changes each catch-up or watch brought, after the copy took them
    // (a fresh read shows what differs from the copy as puts and deletions).
    std::function<void(const std::vector<WatchEvent>&)> on_change;
    // Following or not any more, with why not.
    std::function<void(bool following, const base::Status& why)> on_state;
  };

  // Starts following `prefix` with its own clients for `cfg`.
  static std::unique_ptr<Mirror> Start(const config::EtcdConfig& cfg, std::string prefix,
                                       Options options);
  // Stops the thread and waits for it.
  ~Mirror();
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  std::optional<KeyValue> Get(const std::string& key) const VZ_EXCLUDES(mu_);
  // Every key in key order.
  std::vector<KeyValue> All() const VZ_EXCLUDES(mu_);
  // Whether the copy follows etcd now (read once and watching).
  bool Following() const VZ_EXCLUDES(mu_);
  // The store's revision the copy is of; 0 before the first read.
  int64_t Revision() const VZ_EXCLUDES(mu_);
  // Waits until the copy is of `revision` or newer; false on timeout.
  bool WaitFor(int64_t revision, std::chrono::milliseconds timeout) const VZ_EXCLUDES(mu_);

 private:
  Mirror(const config::EtcdConfig& cfg, std::string prefix, Options options);
  void Run(std::stop_token stop) VZ_EXCLUDES(mu_);
  // Takes a fresh read; returns what changed against the copy.
  std::vector<WatchEvent> Replace(std::vector<KeyValue> kvs, int64_t revision) VZ_EXCLUDES(mu_);
  void Apply(const WatchBatch& batch) VZ_EXCLUDES(mu_);
  // Records the state and tells on_state.
  void SetFollowing(bool following, const base::Status& why) VZ_EXCLUDES(mu_);

  const config::EtcdConfig cfg_;
  const std::string prefix_;
  const Options options_;
  mutable base::Mutex mu_;
  mutable std::condition_variable_any cv_;
  std::map<std::string, KeyValue> keys_ VZ_GUARDED_BY(mu_);
  int64_t revision_ VZ_GUARDED_BY(mu_) = 0;
  bool following_ VZ_GUARDED_BY(mu_) = false;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace varuzozor::cluster
