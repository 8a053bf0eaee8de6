#include "cluster/mirror.h"

#include <algorithm>

namespace varuzozor::cluster {

std::unique_ptr<Mirror> Mirror::Start(const config::EtcdConfig& cfg, std::string prefix,
                                      Options options) {
  std::unique_ptr<Mirror> m(new Mirror(cfg, std::move(prefix), std::move(options)));
  m->thread_ = std::jthread([raw = m.get()](std::stop_token stop) { raw->Run(stop); });
  return m;
}

Mirror::Mirror(const config::EtcdConfig& cfg, std::string prefix, Options options)
    : cfg_(cfg), prefix_(std::move(prefix)), options_(std::move(options)) {}

Mirror::~Mirror() {
  thread_.request_stop();
  {
    base::MutexLock l(mu_);
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

std::optional<KeyValue> Mirror::Get(const std::string& key) const {
  base::MutexLock l(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

std::vector<KeyValue> Mirror::All() const {
  base::MutexLock l(mu_);
  std::vector<KeyValue> out;
  out.reserve(keys_.size());
  for (const auto& [k, kv] : keys_) out.push_back(kv);
  return out;
}

bool Mirror::Following() const {
  base::MutexLock l(mu_);
  return following_;
}

int64_t Mirror::Revision() const {
  base::MutexLock l(mu_);
  return revision_;
}

bool Mirror::WaitFor(int64_t revision, std::chrono::milliseconds timeout) const {
  base::MutexLock l(mu_);
  return cv_.wait_for(mu_, timeout, [&]() VZ_REQUIRES(mu_) { return revision_ >= revision; });
}

std::vector<WatchEvent> Mirror::Replace(std::vector<KeyValue> kvs, int64_t revision) {
  std::vector<WatchEvent> changes;
  std::map<std::string, KeyValue> fresh;
  for (KeyValue& kv : kvs) fresh.emplace(kv.key, std::move(kv));
  base::MutexLock l(mu_);
  for (const auto& [k, kv] : keys_) {
    if (!fresh.contains(k)) changes.push_back(WatchEvent{true, KeyValue{k, "", 0, 0, 0}});
  }
  for (const auto& [k, kv] : fresh) {
    auto it = keys_.find(k);
    if (it == keys_.end() || it->second.mod_revision != kv.mod_revision) {
      changes.push_back(WatchEvent{false, kv});
    }
  }
  keys_ = std::move(fresh);
  revision_ = std::max(revision_, revision);
  cv_.notify_all();
  return changes;
}

void Mirror::Apply(const WatchBatch& batch) {
  {
    base::MutexLock l(mu_);
    for (const WatchEvent& e : batch.events) {
      if (e.deleted) {
        keys_.erase(e.kv.key);
      } else {
        keys_[e.kv.key] = e.kv;
      }
    }
    revision_ = std::max(revision_, batch.revision);
    cv_.notify_all();
  }
  if (!batch.events.empty() && options_.on_change) options_.on_change(batch.events);
}

void Mirror::SetFollowing(bool following, const base::Status& why) {
  {
    base::MutexLock l(mu_);
    following_ = following;
  }
  if (options_.on_state) options_.on_state(following, why);
}

void Mirror::Run(std::stop_token stop) {
  auto reader = EtcdClient::New(cfg_, options_.timeout);
  auto watcher = EtcdClient::New(cfg_, options_.timeout);
  std::chrono::milliseconds pause = options_.min_backoff;
  std::optional<bool> told;  // what on_state heard last
  while (!stop.stop_requested()) {
    int64_t rev = 0;
    auto kvs = reader->List(prefix_, 0, &rev);
    base::Status why;
    if (kvs.ok()) {
      std::vector<WatchEvent> changes = Replace(std::move(kvs).value(), rev);
      if (!changes.empty() && options_.on_change) options_.on_change(changes);
      bool watching = false;
      why = watcher->Watch(
          prefix_, rev + 1,
          [&](const WatchBatch& b) {
            if (!watching) {
              watching = true;
              pause = options_.min_backoff;
              told = true;
              SetFollowing(true, {});
            }
            Apply(b);
          },
          stop);
      if (stop.stop_requested()) break;
      // A compaction only asks for a fresh read, at once.
      if (base::Is(why, kErrCompacted)) continue;
    } else {
      why = kvs.status();
    }
    if (told != false) {
      told = false;
      SetFollowing(false, why);
    }
    base::MutexLock l(mu_);
    cv_.wait_for(mu_, stop, pause, [] { return false; });
    pause = std::min(pause * 2, options_.max_backoff);
  }
}

}  // namespace varuzozor::cluster
