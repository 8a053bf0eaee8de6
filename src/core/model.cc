// The published model: each generation of the stored configuration with what
// is derived from it, the snapshots readers take without waiting, and the
// writers' side of the file (the 500 ms check, catching up with hand edits
// and another node's changes, saving).
#include <sys/stat.h>

#include <cstring>

#include "base/encoding.h"
#include "core/manager.h"

namespace varuzozor::core {

namespace {

constexpr auto kFileCheckEvery = std::chrono::milliseconds(500);

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The running configuration: the stored one with the guard and log settings
// made explicit, so a file without them runs with the defaults.
config::Config Running(const config::Config& cfg) {
  config::Config run = cfg.Clone();
  run.security = cfg.SecurityOrDefault();
  run.log = cfg.LogOrDefault();
  return run;
}

}  // namespace

config::Config WithoutSecrets(config::Config c) {
  c.admin.reset();
  c.tokens.clear();
  c.dir.clear();
  return c;
}

std::shared_ptr<const Manager::Model> Manager::MakeModel(config::Config cfg, uint64_t gen) {
  auto m = std::make_shared<Model>();
  m->gen = gen;
  m->cfg = std::move(cfg);
  m->run = Running(m->cfg);
  const std::size_t n = m->cfg.tokens.size();
  for (auto& w : m->token_words) w.assign(n, 0);
  m->token_valid.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    auto raw = base::HexDecode(m->cfg.tokens[i].hash);
    if (!raw || raw->size() != 32) continue;
    for (std::size_t k = 0; k < 4; ++k) std::memcpy(&m->token_words[k][i], raw->data() + 8 * k, 8);
    m->token_valid[i] = ~uint64_t{0};
  }
  return m;
}

std::shared_ptr<const Manager::Model> Manager::Snapshot() const {
  base::MutexLock l(snap_mu_);
  return model_;
}

std::shared_ptr<const Manager::Report> Manager::Reported() const {
  base::MutexLock l(snap_mu_);
  return report_;
}

void Manager::Commit(config::Config cfg) {
  std::shared_ptr<const Model> next = MakeModel(std::move(cfg), committed_->gen + 1);
  committed_ = next;
  std::shared_ptr<const Model> old;
  {
    base::MutexLock l(snap_mu_);
    old = std::exchange(model_, std::move(next));
  }
  // `old` may be the last reference: it is let go outside snap_mu_.
}

void Manager::Publish() {
  auto r = std::make_shared<Report>();
  r->applied = applied_;
  r->srv = srv_;
  r->since = since_;
  r->last_err = last_err_;
  r->cluster = ClusterStatusLocked();
  if (shared_) r->degraded = shared_->DegradedFlag();
  r->central = CentralStatusLocked();
  r->logs = logs_;
  std::shared_ptr<const Report> old;
  {
    base::MutexLock l(snap_mu_);
    old = std::exchange(report_, std::move(r));
  }
}

Manager::RunLock::~RunLock() VZ_TSA(no_thread_safety_analysis) {
  m_->Publish();
  m_->mu_.Unlock();
}

void Manager::CheckFile() {
  if (SteadyNs() - synced_at_.load() < std::chrono::nanoseconds(kFileCheckEvery).count()) return;
  // A writer at work catches up with the file itself; the other readers go
  // on with the snapshot they have instead of waiting for file I/O.
  if (!write_mu_.TryLock()) return;
  SyncSecrets();
  write_mu_.Unlock();
}

std::optional<config::Config> Manager::ReadChangedFile(bool force) {
  const int64_t now = SteadyNs();
  if (!force && now - synced_at_.load() < std::chrono::nanoseconds(kFileCheckEvery).count()) {
    return std::nullopt;
  }
  synced_at_ = now;
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  int64_t mod = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  if (file_known_ && mod == file_mod_ns_ && st.st_size == file_size_) return std::nullopt;
  auto loaded = config::Load(path_);
  if (!loaded.ok()) return std::nullopt;  // half-written or broken: try again next time
  file_known_ = true;
  file_mod_ns_ = mod;
  file_size_ = st.st_size;
  return std::move(loaded).value();
}

void Manager::SyncSecrets() {
  auto loaded = ReadChangedFile(false);
  if (!loaded) return;
  const config::Config& cur = Current().cfg;
  // Other edits are not taken here, but the file is not counted as read
  // either: the next write catches up with all of it (CatchUp) instead of
  // saving the old settings over the edit.
  if (WithoutSecrets(*loaded) != WithoutSecrets(cur)) file_known_ = false;
  const bool tokens = loaded->tokens != cur.tokens;
  const bool admin = loaded->admin && loaded->admin != cur.admin;
  if (!tokens && !admin) return;
  config::Config next = cur;
  if (tokens) next.tokens = std::move(loaded->tokens);
  if (admin) next.admin = std::move(loaded->admin);
  // Administrators and tokens alone: the running side has nothing to do.
  Commit(std::move(next));
}

void Manager::CatchUp(Notes& notes) {
  // Every write saves the whole stored configuration, so it first takes
  // whatever was edited in the file, not only the command line's secrets;
  // inside a failover cluster another node may have changed any part of the
  // shared file too.
  if (joined_) {
    RefreshShared(notes);
  } else {
    TakeFileEdits(notes);
  }
}

void Manager::TakeFileEdits(Notes& notes) {
  auto file = ReadChangedFile(true);
  if (!file) return;
  config::Config loaded = std::move(*file);
  const config::Config& cur = Current().cfg;
  if (!loaded.admin) loaded.admin = cur.admin;  // as the file check: no section, no change
  const bool others = WithoutSecrets(loaded) != WithoutSecrets(cur);
  if (!others && loaded.admin == cur.admin && loaded.tokens == cur.tokens) return;
  Commit(std::move(loaded));
  if (others) notes.push_back({"config_reloaded", "reason", "changed in the file"});
}

void Manager::RefreshShared(Notes& notes) {
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 && file_known_) {
    const int64_t mod = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    if (mod == file_mod_ns_ && st.st_size == file_size_) return;
  }
  auto loaded = config::Load(path_);
  if (!loaded.ok()) {
    const std::string text = loaded.status().message();
    if (text == load_err_) return;
    load_err_ = text;
    log_.Error("cluster_error", {{"error", "the shared configuration is not usable: " + text}});
    return;
  }
  load_err_.clear();
  if (::stat(path_.c_str(), &st) == 0) {
    file_known_ = true;
    file_mod_ns_ = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    file_size_ = st.st_size;
  }
  if (config::Encode(*loaded) == config::Encode(Current().cfg)) return;
  // The running side restarts the servers only when they would serve the
  // new file differently, and then only while this node holds the lease.
  Commit(std::move(loaded).value());
  notes.push_back({"config_reloaded", "reason", "changed on another node"});
}

base::Status Manager::SaveLocked(config::Config& cfg) {
  if (base::Status s = cfg.Save(path_); !s.ok()) return base::Wrap(s, "saving configuration");
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    file_known_ = true;
    file_mod_ns_ = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    file_size_ = st.st_size;
  }
  return {};
}

}  // namespace varuzozor::core
