#include "core/manager.h"

#include <chrono>

namespace varuzozor::core {

namespace {

constexpr int kBufferCapacity = 5000;
constexpr int kRecentFiles = 30;
// What each event deliverer gets to finish its queue when the Manager closes.
constexpr std::chrono::seconds kDeliveryDrain{3};

// The running configuration: the stored one with the guard and log settings
// made explicit, so a file without them runs with the defaults.
config::Config Running(const config::Config& cfg) {
  config::Config run = cfg.Clone();
  run.security = cfg.SecurityOrDefault();
  run.log = cfg.LogOrDefault();
  return run;
}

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
      guard_(log_, cfg.SecurityOrDefault()),
      storage_(log_, cfg.SecurityOrDefault()),
      delivery_(std::make_unique<hooks::Delivery>(std::string("tarnwick/") + kVersion,
                                                  hooks::MailHostName(), log_,
                                                  std::move(options.delivery))) {
  base::MutexLock l(mu_);
  SetStored(std::move(cfg));
  run_ = Running(cfg_);
  delivery_->Configure(run_);
  limits_.Configure(LimitsOf(run_));
}

Manager::~Manager() { Close(); }

void Manager::SetNode(std::string node) {
  base::MutexLock l(mu_);
  node_ = std::move(node);
}

base::Status Manager::Start() {
  std::vector<std::jthread> retired;
  base::Status err;
  bool clustered = false;
  {
    base::MutexLock l(mu_);
    if (closed_) return base::Error("the manager is closed");
    wanted_ = true;
    wanted_flag_ = true;
    CentralConfigure();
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
    base::MutexLock l(mu_);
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
    base::MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    LeaveCluster();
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
  base::MutexLock l(mu_);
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
      base::MutexLock l(mu_);
      if (srv_ == set) last_err_ = err->message();
    }
    failed_.Offer(*err);
  }
}

void Manager::Reconfigure(config::Config cfg) {
  SetStored(std::move(cfg));
  run_ = Running(cfg_);
  guard_.Configure(*run_.security);
  storage_.Configure(*run_.security);
  ScanQuotaHomes();
  delivery_->Configure(run_);
  limits_.Configure(LimitsOf(run_));
  KeepLogsLocked();
  ClusterConfigure();
  CentralConfigure();
}

core::Status Manager::Status() const {
  base::MutexLock l(mu_);
  core::Status s;
  s.Version = kVersion;
  s.Running = srv_ != nullptr;
  if (srv_) s.Since = since_;
  s.Error = last_err_;
  for (std::size_t i = 0; i < cfg_.servers.size(); ++i) {
    const config::ServerConfig& entry = cfg_.servers[i];
    ServerStatus st;
    st.Protocol = entry.protocol;
    st.Disabled = entry.disabled;
    st.Address = entry.Addr();
    if (srv_ && !entry.disabled) {
      server::EntryState es = srv_->Entry(i);
      st.Running = es.running;
      if (es.running) st.Address = es.addr;
      st.Error = es.error;
      st.Sessions = srv_->Sessions(i);
    }
    s.Servers.push_back(std::move(st));
  }
  s.Cluster = ClusterStatusLocked();
  s.Central = CentralStatusLocked();
  return s;
}

void Manager::KeepLogs(std::shared_ptr<logbuf::Buffer> logs) {
  base::MutexLock l(mu_);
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
  auto data = cfg_.DataPath();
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
  base::MutexLock l(mu_);
  if (srv_) st.Since = since_;
  return st;
}

std::vector<FileEvent> Manager::RecentFiles() const {
  std::shared_ptr<logbuf::Buffer> logs;
  {
    base::MutexLock l(mu_);
    logs = logs_;
  }
  std::vector<FileEvent> out;
  if (!logs) return out;
  for (const logbuf::Entry& e :
       logs->Recent(kRecentFiles, [](const logbuf::Entry& e) { return IsFileEvent(e.event); })) {
    out.push_back(ToFileEvent(e));
  }
  return out;
}

std::vector<session::Info> Manager::Sessions() const {
  std::shared_ptr<server::Server> set;
  {
    base::MutexLock l(mu_);
    set = srv_;
  }
  return set ? set->SessionList() : std::vector<session::Info>{};
}

bool Manager::Disconnect(const std::string& id) {
  std::shared_ptr<server::Server> set;
  {
    base::MutexLock l(mu_);
    set = srv_;
  }
  return set && set->Disconnect(id);
}

}  // namespace varuzozor::core
