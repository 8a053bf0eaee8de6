#include "core/shared_state.h"

#include <boost/json.hpp>
#include <condition_variable>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "cluster/etcd.h"
#include "cluster/mirror.h"
#include "logbuf/catalog.h"

namespace varuzozor::core {
namespace {

using namespace std::chrono_literals;

int64_t UnixMillis(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A block or unblock waiting to be written; only the latest per address
// counts, so a write that found etcd away is simply kept.
struct Op {
  bool block = false;  // else: unblock
  int64_t until_ms = 0;
  int64_t level = 0;
};

// What the guard hands out. Writes go through a thread of its own, so a
// sign-in never waits for etcd.
class Outbox final : public guard::Shared {
 public:
  Outbox(const config::EtcdConfig& cfg, std::string prefix, base::Logger log,
         EtcdSharedOptions options)
      : prefix_(std::move(prefix)),
        log_(std::move(log)),
        options_(options),
        client_(cluster::EtcdClient::New(cfg, options.timeout)) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~Outbox() override {
    thread_.request_stop();
    {
      base::MutexLock l(mu_);
      cv_.notify_all();
    }
    thread_.join();
  }

  void Failed(const guard::Address&) override {}
  void Blocked(const guard::Address& address, int64_t minutes, int64_t level) override {
    auto until = std::chrono::system_clock::now() + std::chrono::minutes(minutes);
    Queue(address.String(), Op{true, UnixMillis(until), level});
  }
  void Unblocked(const guard::Address& address) override {
    Queue(address.String(), Op{false, 0, 0});
  }

  // etcd answers again: try what is waiting now.
  void Wake() VZ_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    retry_now_ = true;
    cv_.notify_all();
  }

 private:
  void Queue(std::string address, Op op) VZ_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    pending_[std::move(address)] = op;
    cv_.notify_all();
  }

  // Whether etcd took it; false when it should be tried again.
  bool Write(const std::string& address, const Op& op) {
    std::string key = prefix_ + address;
    base::Status st;
    if (op.block) {
      int64_t left_ms = op.until_ms - UnixMillis(std::chrono::system_clock::now());
      if (left_ms <= 0) return true;  // ran out while waiting
      // A second past the end, so no node sees the key go before its block does.
      auto lease = client_->Grant(left_ms / 1000 + 2);
      if (lease.ok()) {
        boost::json::object v{{"until_ms", op.until_ms}, {"level", op.level}};
        st = client_->Put(key, boost::json::serialize(v), *lease).status();
      } else {
        st = lease.status();
      }
    } else {
      st = client_->Delete(key).status();
    }
    if (st.ok()) return true;
    if (base::Is(st, cluster::kErrUnavailable)) return false;
    log_.Warn(logbuf::kEventClusterError, {{"error", st.message()}, {"address", address}});
    return true;
  }

  void Run(std::stop_token stop) VZ_EXCLUDES(mu_) {
    while (!stop.stop_requested()) {
      std::map<std::string, Op> batch;
      {
        base::MutexLock l(mu_);
        cv_.wait_for(mu_, options_.write_retry, [&]() VZ_REQUIRES(mu_) {
          return stop.stop_requested() || (!pending_.empty() && (fresh_ || retry_now_));
        });
        if (stop.stop_requested()) return;
        batch.swap(pending_);
        retry_now_ = false;
      }
      if (batch.empty()) continue;
      bool away = false;
      std::map<std::string, Op> again;
      for (auto& [address, op] : batch) {
        if (stop.stop_requested()) return;
        if (away || !Write(address, op)) {
          away = true;  // the rest would wait out the same timeout
          again.emplace(address, op);
        }
      }
      base::MutexLock l(mu_);
      // What came in meanwhile is newer than what failed.
      for (auto& [address, op] : again) pending_.emplace(address, op);
      fresh_ = !away;
    }
  }

  const std::string prefix_;
  const base::Logger log_;
  const EtcdSharedOptions options_;
  std::unique_ptr<cluster::EtcdClient> client_;  // the writer thread's alone
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Op> pending_ VZ_GUARDED_BY(mu_);
  // Writes go at once while etcd answered the last one; after a failure,
  // every write_retry or when the mirror finds etcd back.
  bool fresh_ VZ_GUARDED_BY(mu_) = true;
  bool retry_now_ VZ_GUARDED_BY(mu_) = false;
  std::jthread thread_;
};

class EtcdSharedState final : public SharedState {
 public:
  EtcdSharedState(const config::EtcdConfig& cfg, guard::Guard* guard, base::Logger log,
                  EtcdSharedOptions options)
      : guard_(guard), log_(log), prefix_(cfg.PrefixOrDefault() + "guard/ban/") {
    outbox_ = std::make_shared<Outbox>(cfg, prefix_, log, options);
    guard_->SetShared(outbox_);
    cluster::Mirror::Options mo;
    mo.min_backoff = options.min_backoff;
    mo.max_backoff = options.max_backoff;
    mo.timeout = options.timeout;
    mo.on_change = [this](const std::vector<cluster::WatchEvent>& events) { Take(events); };
    mo.on_state = [this](bool following, const base::Status& why) { State(following, why); };
    mirror_ = cluster::Mirror::Start(cfg, prefix_, std::move(mo));
  }
  ~EtcdSharedState() override {
    guard_->SetShared(nullptr);
    mirror_.reset();  // no more callbacks
    outbox_.reset();
    SetDegraded(false);
  }

  const char* Kind() const override { return "etcd"; }

 private:
  void Take(const std::vector<cluster::WatchEvent>& events) {
    for (const cluster::WatchEvent& e : events) {
      auto address = guard::Address::Parse(std::string_view(e.kv.key).substr(prefix_.size()));
      if (!address) continue;
      int64_t now_ms = UnixMillis(std::chrono::system_clock::now());
      if (e.deleted) {
        // A key that outlived its block went with its lease: nothing to lift
        // (and a block made here since must stay). One deleted before its
        // end was an administrator's unblock.
        auto seen = until_.find(e.kv.key);
        bool early = seen == until_.end() || seen->second > now_ms;
        if (seen != until_.end()) until_.erase(seen);
        if (early) guard_->TakeUnblock(*address);
        continue;
      }
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(e.kv.value, ec);
      const boost::json::object* o = ec ? nullptr : v.if_object();
      const boost::json::value* until = o ? o->if_contains("until_ms") : nullptr;
      const boost::json::value* level = o ? o->if_contains("level") : nullptr;
      if (until == nullptr || !until->is_int64() || level == nullptr || !level->is_int64()) {
        continue;
      }
      until_[e.kv.key] = until->as_int64();
      auto left = std::chrono::milliseconds(until->as_int64() - now_ms);
      if (left <= 0ms) continue;
      guard_->TakeBlock(*address, left, level->as_int64());
    }
  }

  void State(bool following, const base::Status& why) {
    bool was;
    {
      base::MutexLock l(mu_);
      was = degraded_;
      degraded_ = !following;
    }
    SetDegraded(!following);
    if (!following && !was) {
      log_.Warn(logbuf::kEventClusterDegraded, {{"error", why.message()}});
    } else if (following && was) {
      log_.Info(logbuf::kEventClusterRecovered);
    }
    if (following) outbox_->Wake();
  }

  guard::Guard* const guard_;
  const base::Logger log_;
  const std::string prefix_;
  std::shared_ptr<Outbox> outbox_;
  std::map<std::string, int64_t> until_;  // the mirror thread's: each ban key's end
  mutable base::Mutex mu_;
  bool degraded_ VZ_GUARDED_BY(mu_) = false;
  std::unique_ptr<cluster::Mirror> mirror_;  // last: its callbacks use the rest
};

}  // namespace

std::unique_ptr<SharedState> StartEtcdSharedState(const config::EtcdConfig& cfg,
                                                  guard::Guard* guard, base::Logger log,
                                                  EtcdSharedOptions options) {
  return std::make_unique<EtcdSharedState>(cfg, guard, std::move(log), options);
}

}  // namespace varuzozor::core
