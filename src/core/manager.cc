#include "core/manager.h"

#include <chrono>

namespace varuzozor::core {

namespace {

constexpr int kBufferCapacity = 5000;
constexpr int kRecentFiles = 30;
// What each event deliverer gets to finish its queue when the Manager closes.
constexpr std::chrono::seconds kDeliveryDrain{3};

// The bandwidth limits of a running configuration, in bytes per second.
rate::Settings LimitsOf(const config::Config& run) {
  constexpr int64_t kKiB = 1024;
  rate::Settings s;
  const config::SecurityConfig sec = run.SecurityOrDefault();
  s.defaults = {sec.upload_limit_kib_s * kKiB, sec.download_limit_kib_s * kKiB};
  s.total = {sec.total_upload_limit_kib_s * kKiB, sec.total_download_limit_kib_s * kKiB};
  for (const config::UserConfig& u : run.users) {
    s.accounts[u.username] = {u.upload_limit_kib_s * kKiB, u.download_limit_kib_s * kKiB};
  }
  return s;
}

std::string FormatTime(base::SysTime t) { return base::FormatRFC3339Nano(base::LocalTimestamp(t)); }

}  // namespace

boost::json::object ToJson(const ServerStatus& s) {
  boost::json::object o;
  o["protocol"] = s.Protocol;
  o["address"] = s.Address;
  o["running"] = s.Running;
  o["disabled"] = s.Disabled;
  o["sessions"] = s.Sessions;
  if (!s.Error.empty()) o["error"] = s.Error;
  return o;
}

boost::json::object ToJson(const Status& s) {
  boost::json::object o;
  o["version"] = s.Version;
  o["running"] = s.Running;
  if (s.Since) o["since"] = FormatTime(*s.Since);
  if (!s.Error.empty()) o["error"] = s.Error;
  boost::json::array servers;
  for (const ServerStatus& srv : s.Servers) servers.push_back(ToJson(srv));
  o["servers"] = std::move(servers);
  if (s.Cluster) o["cluster"] = ToJson(*s.Cluster);
  if (s.Central) o["central"] = ToJson(*s.Central);
  return o;
}

std::unique_ptr<Manager> Manager::New(std::string path, config::Config cfg, base::Logger log,
                                      ManagerOptions options) {
  return std::unique_ptr<Manager>(
      new Manager(std::move(path), std::move(cfg), std::move(log), std::move(options)));
}

server::Builder Manager::WithPasswords(server::Builder build) {
  return [this, build = std::move(build)](const server::BuildArgs& args) {
    server::BuildArgs with = args;
    with.set_password = [this](const std::string& user, const std::string& password) {
      return SetUserPassword(user, password);
    };
    return build(with);
  };
}

base::Status Manager::SetUserPassword(const std::string& user, const std::string& password) {
  config::Config view = View();
  bool found = false;
  for (config::UserConfig& u : view.users) {
    if (u.username != user) continue;
    u.password = password;  // hashed by ApplyIf, outside the lock
    u.password_hash.clear();
    found = true;
  }
  if (!found) return base::Error("no such account");
  base::Status s = ApplyIf(std::move(view));
  if (s.ok()) log_.Info("password_changed", {{"user", user}});
  return s;
}

Manager::Manager(std::string path, config::Config cfg, base::Logger log, ManagerOptions options)
    : path_(std::move(path)),
      log_(std::move(log)),
      build_(WithPasswords(options.build ? std::move(options.build) : server::Build)),
      now_(std::move(options.now)),
      cluster_second_(options.cluster_second),
      made_(now_ ? now_() : base::SysTime(std::chrono::system_clock::now())),
      guard_(log_, cfg.SecurityOrDefault()),
      storage_(log_, cfg.SecurityOrDefault()),
      delivery_(std::make_unique<hooks::Delivery>(std::string("tarnwick/") + kVersion,
                                                  hooks::MailHostName(), log_,
                                                  std::move(options.delivery))) {
  {
    base::MutexLock w(write_mu_);
    committed_ = MakeModel(std::move(cfg), 1);
    base::MutexLock l(snap_mu_);
    model_ = committed_;
  }
  RunLock l(this);
  applied_ = Snapshot();
  run_ = applied_->run;
  delivery_->Configure(run_);
  limits_.Configure(LimitsOf(run_));
}

Manager::~Manager() { Close(); }

void Manager::SetNode(std::string node) {
  RunLock l(this);
  node_ = std::move(node);
}

base::Status Manager::Start() {
  std::vector<std::jthread> retired;
  base::Status err;
  bool clustered = false;
  {
    RunLock l(this);
    if (closed_) return base::Error("the manager is closed");
    wanted_ = true;
    wanted_flag_ = true;
    CentralConfigure();
    ShareConfigure();
    clustered = ClusterOn();
    if (clustered) {
      // Whether the servers run is the cluster's decision.
      if (!lease_) JoinCluster();
    } else {
      err = StartLocked();
    }
    retired.swap(retired_);
  }
  if (clustered) ClusterStep();
  return err;  // `retired` joins here, without mu_
}

base::Status Manager::Stop() {
  std::vector<std::jthread> retired;
  base::Status err;
  {
    RunLock l(this);
    wanted_ = false;
    wanted_flag_ = false;
    CentralConfigure();
    err = StopLocked();
    if (lease_) {
      // Another node may take over at once.
      base::MutexLock rl(renew_mu_);
      if (base::Status r = lease_->Release(); !r.ok()) {
        log_.Warn("cluster_error", {{"error", r.message()}});
      }
      cstate_.held = false;
    }
    retired.swap(retired_);
  }
  return err;
}

void Manager::Close() {
  std::vector<std::jthread> retired;
  std::shared_ptr<logbuf::Buffer> logs;
  {
    RunLock l(this);
    if (closed_) return;
    closed_ = true;
    LeaveCluster();
    ShareConfigure();
    wanted_ = false;
    wanted_flag_ = false;
    CentralConfigure();  // ends the pull loop and a fetch under way
    (void)StopLocked();
    retired.swap(retired_);
    logs = logs_;
  }
  // Without mu_: each may take up to kDeliveryDrain, and what they log on
  // the way out still reaches the buffer.
  delivery_->Close(kDeliveryDrain);
  // The callback points into this Manager; the buffer may outlive it.
  if (logs) logs->Notify({});
  RunLock l(this);
  logs_.reset();
}

base::Status Manager::StartLocked() {
  if (srv_) return {};
  // Inside a cluster only the node that holds the lease serves.
  if (ClusterOn() && !cstate_.held) return {};
  stats_.Reset();
  ScanQuotaHomes();
  auto set = server::Server::Start(run_, &guard_, log_, build_, &limits_, &storage_);
  if (set.ok()) {
    srv_ = std::move(set).value();
    SetLive(srv_);
    since_ = std::chrono::system_clock::now();
    // Entries that could not start are shown with their reason while the
    // others serve.
    last_err_ = EntryErrors();
    watcher_ =
        std::jthread([this, set = srv_](std::stop_token stop) { Watch(set, std::move(stop)); });
    return {};
  }
  base::Status err = set.status();
  last_err_ = err.message();
  log_.Error("start_failed", {{"error", last_err_}});
  return err;
}

base::Status Manager::StopLocked() {
  if (!srv_) return {};
  watcher_.request_stop();
  retired_.push_back(std::move(watcher_));
  base::Status err = srv_->Stop();
  srv_.reset();
  SetLive(nullptr);
  last_err_.clear();
  log_.Info("stopped");
  return err;
}

std::string Manager::EntryErrors() const {
  std::string all;
  if (!srv_) return all;
  for (std::size_t i = 0; i < run_.servers.size(); ++i) {
    std::string e = srv_->Entry(i).error;
    if (e.empty()) continue;
    if (!all.empty()) all += "\n";
    all += e;
  }
  return all;
}

void Manager::Watch(std::shared_ptr<server::Server> set, std::stop_token stop) {
  // Every failure is logged; the notice queue keeps only the first that
  // nobody has taken yet.
  while (auto err = set->Errors().Wait(stop)) {
    log_.Error("server_failed", {{"error", err->message()}});
    {
      RunLock l(this);
      if (srv_ == set) last_err_ = err->message();
    }
    failed_.Offer(*err);
  }
}

void Manager::Reconfigure(std::shared_ptr<const Model> model) {
  applied_ = std::move(model);
  run_ = applied_->run;
  guard_.Configure(*run_.security);
  storage_.Configure(*run_.security);
  ScanQuotaHomes();
  delivery_->Configure(run_);
  limits_.Configure(LimitsOf(run_));
  KeepLogsLocked();
  ClusterConfigure();
  CentralConfigure();
}

ApplyReport Manager::PutIntoEffect(const Notes& notes) {
  ApplyReport report;
  auto log_notes = [&] {
    for (const Note& n : notes) {
      if (n.key.empty()) {
        log_.Info(n.event);
      } else {
        log_.Info(n.event, {{n.key, n.value}});
      }
    }
  };
  std::shared_ptr<const Model> next = Snapshot();
  if (next->gen <= applied_->gen) {
    // Another step put this generation, or a newer one, into effect.
    log_notes();
    return report;
  }
  const std::shared_ptr<const Model> prev = applied_;
  const bool differs = srv_ != nullptr && !SameForServers(prev->cfg, next->cfg);
  // A change the set can take in place touches only the entries and the
  // accounts it changes; a new root or data folder restarts everything.
  const bool in_place = differs && server::Server::CanApply(prev->cfg, next->cfg);
  const bool restart = differs && !in_place;
  if (restart) (void)StopLocked();  // a set that fails to stop counts as stopped
  Reconfigure(std::move(next));
  if (restart) {
    report.restarted = true;
    report.start_error = StartLocked();  // logged and kept for Status by StartLocked
  } else if (srv_ && (in_place || !last_err_.empty())) {
    // Also after a change that leaves the servers' settings alone while an
    // entry is down: each save retries it (its port may be free now).
    report.start_error = srv_->Apply(run_);
    last_err_ = EntryErrors();
  } else if (!srv_ && wanted_ && !last_err_.empty()) {
    // Nothing could start before; the change may have mended it.
    report.start_error = StartLocked();
  }
  // Logged once the servers have taken the change: whoever reacts to
  // "config_saved" or "central_applied" meets the new accounts.
  log_notes();
  return report;
}

ApplyReport Manager::Effect(const Notes& notes) {
  if (notes.empty()) return {};
  std::vector<std::jthread> retired;
  ApplyReport report;
  {
    RunLock l(this);
    report = PutIntoEffect(notes);
    retired.swap(retired_);
  }
  return report;  // stopped watchers join here, without mu_
}

core::Status Manager::Status() const {
  // The published report: never waits for a save or a restart.
  const std::shared_ptr<const Report> r = Reported();
  const config::Config& cfg = r->applied->cfg;
  core::Status s;
  s.Version = kVersion;
  s.Running = r->srv != nullptr;
  if (r->srv) s.Since = r->since;
  s.Error = r->last_err;
  for (std::size_t i = 0; i < cfg.servers.size(); ++i) {
    const config::ServerConfig& entry = cfg.servers[i];
    ServerStatus st;
    st.Protocol = entry.protocol;
    st.Disabled = entry.disabled;
    st.Address = entry.Addr();
    if (r->srv && !entry.disabled) {
      server::EntryState es = r->srv->Entry(i);
      st.Running = es.running;
      if (es.running) st.Address = es.addr;
      st.Error = es.error;
      st.Sessions = r->srv->Sessions(i);
    }
    s.Servers.push_back(std::move(st));
  }
  s.Cluster = r->cluster;
  if (s.Cluster && r->degraded) s.Cluster->Degraded = r->degraded->load();
  s.Central = r->central;
  return s;
}

void Manager::KeepLogs(std::shared_ptr<logbuf::Buffer> logs) {
  RunLock l(this);
  if (closed_) return;
  logs_ = std::move(logs);
  if (!logs_) return;
  // Runs inside the buffer's lock: the counters take their own short lock
  // and each deliverer only queues.
  logs_->Notify([stats = &stats_, delivery = delivery_.get()](const logbuf::Entry& e) {
    stats->Count(e);
    delivery->Deliver(e);
  });
  KeepLogsLocked();
}

void Manager::KeepLogsLocked() {
  if (!logs_) return;
  logs_->SetCapacity(kBufferCapacity);
  const config::LogConfig& lc = *run_.log;
  auto data = applied_->cfg.DataPath();
  if (!data.ok()) {
    log_.Error("log_not_saved", {{"error", data.status().message()}});
    return;
  }
  std::string dir;
  std::chrono::nanoseconds max_age{0};
  int64_t max_bytes = 0;
  if (lc.save) {
    dir = *data + "/logs";
    max_age = std::chrono::hours(24 * lc.retention_days);
    max_bytes = lc.max_mb * 1048576;
  }
  if (base::Status s = logs_->Keep(dir, max_age, max_bytes); !s.ok()) {
    log_.Error("log_not_saved", {{"error", s.message()}});
  }
}

core::Stats Manager::Stats() const {
  core::Stats st = stats_.Get();
  const std::shared_ptr<const Report> r = Reported();
  if (r->srv) st.Since = r->since;
  return st;
}

std::vector<FileEvent> Manager::RecentFiles() const {
  std::shared_ptr<logbuf::Buffer> logs = Reported()->logs;
  std::vector<FileEvent> out;
  if (!logs) return out;
  for (const logbuf::Entry& e :
       logs->Recent(kRecentFiles, [](const logbuf::Entry& e) { return IsFileEvent(e.event); })) {
    out.push_back(ToFileEvent(e));
  }
  return out;
}

std::vector<session::Info> Manager::Sessions() const {
  std::shared_ptr<server::Server> set = Reported()->srv;
  return set ? set->SessionList() : std::vector<session::Info>{};
}

bool Manager::Disconnect(const std::string& id) {
  std::shared_ptr<server::Server> set = Reported()->srv;
  return set && set->Disconnect(id);
}

}  // namespace varuzozor::core
