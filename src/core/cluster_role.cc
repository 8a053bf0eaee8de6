// The Manager's side of the failover cluster: joining and leaving, the
// renewal, application and watchdog tasks, fencing, and putting into effect
// a shared configuration file that another node changed (read and committed
// by RefreshShared, model.cc, before each application).
//
// Three tasks per joined lease. The renewal task steps the lease every TTL/3
// (a standby steps also at the moment the record it watches becomes open)
// without the Manager's lock (the shared folder may be slow) and hands the
// result to the application task, which starts or stops the servers under
// the lock. The watchdog asks the lease every TTL/6 whether this node may
// still count itself the holder and, when it may not, stops the servers,
// waiting no more than TTL/12 for the lock: a holder that can no longer write
// the lease stops serving within 11/12 of a TTL after its last good write,
// before any other node may claim.
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "core/manager.h"

namespace varuzozor::core {

namespace {

constexpr const char* kFenceText =
    "the shared folder does not answer; the servers stop until it does";

std::chrono::nanoseconds MonoNow() { return cluster::SystemNow().mono; }

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// The stop signal of one joined lease's tasks (or of a pending join retry),
// and the one-slot wake-up from renewal to application.
struct Manager::ClusterTasks {
  std::stop_source stop;
  std::mutex m;
  std::condition_variable_any cv;
  bool wake = false;
  std::vector<std::jthread> threads;

  // Sleeps for `d`; false when the tasks are to end.
  bool Sleep(std::chrono::nanoseconds d) {
    std::unique_lock l(m);
    std::stop_token st = stop.get_token();
    cv.wait_for(l, st, d, [] { return false; });
    return !st.stop_requested();
  }
  void Post() {
    {
      std::lock_guard l(m);
      wake = true;
    }
    cv.notify_all();
  }
  // Waits for a wake-up; false when the tasks are to end.
  bool WaitWake() {
    std::unique_lock l(m);
    std::stop_token st = stop.get_token();
    if (!cv.wait(l, st, [this] { return wake; })) return false;
    wake = false;
    return true;
  }
};

boost::json::object ToJson(const ClusterStatus& c) {
  boost::json::object o;
  o["node"] = c.Node;
  o["role"] = c.Role;
  if (!c.Holder.empty()) o["holder"] = c.Holder;
  o["epoch"] = c.Epoch;
  o["ttl_seconds"] = c.TTLSeconds;
  boost::json::array nodes;
  for (const cluster::Node& n : c.Nodes) nodes.push_back(n.ToJson());
  o["nodes"] = std::move(nodes);
  if (!c.Error.empty()) o["error"] = c.Error;
  if (c.Active) {
    o["mode"] = "active";
    o["degraded"] = c.Degraded;
  }
  return o;
}

bool Manager::ClusterOn() const {
  return run_.cluster && !run_.cluster->disabled && run_.cluster->ModeOrDefault() == "failover";
}

bool Manager::ActiveOn() const {
  return run_.cluster && !run_.cluster->disabled && run_.cluster->ModeOrDefault() == "active" &&
         run_.cluster->etcd.has_value();
}

void Manager::ShareConfigure() {
  if (!ActiveOn() || closed_) {
    shared_.reset();
    shared_cfg_.reset();
    return;
  }
  if (shared_ && shared_cfg_ == run_.cluster->etcd) return;
  shared_.reset();  // the old one lets go of the guard first
  shared_cfg_ = run_.cluster->etcd;
  shared_ = StartEtcdSharedState(*shared_cfg_, &guard_, log_);
}

int64_t Manager::ClusterTTLSeconds() const {
  if (!run_.cluster || run_.cluster->ttl_seconds <= 0) return cluster::kDefaultTTL.count();
  return run_.cluster->ttl_seconds;
}

std::chrono::nanoseconds Manager::ClusterTTL() const {
  return ClusterTTLSeconds() * cluster_second_;
}

void Manager::SetLive(std::shared_ptr<server::Server> set) {
  base::MutexLock l(live_mu_);
  live_ = std::move(set);
}

void Manager::ClusterConfigure() {
  ShareConfigure();
  if (ClusterOn()) {
    if (!wanted_) return;  // joined or not, what a paused node does is the renewal's
    if (lease_ && lease_->TTL() == ClusterTTL()) return;
    if (lease_) LeaveCluster();
    JoinCluster();
    return;
  }
  if (!lease_ && !cluster_tasks_) return;
  LeaveCluster();
  // Switched off: this node now serves on its own.
  if (wanted_ && !srv_) (void)StartLocked();
}

void Manager::RetireClusterTasks() {
  if (!cluster_tasks_) return;
  cluster_tasks_->stop.request_stop();
  cluster_tasks_->cv.notify_all();
  for (std::jthread& t : cluster_tasks_->threads) retired_.push_back(std::move(t));
  cluster_tasks_->threads.clear();
  cluster_tasks_.reset();
}

void Manager::JoinCluster() {
  if (node_.empty()) node_ = HostName();
  if (node_.empty()) node_ = "node";
  const auto ttl = ClusterTTL();
  base::Result<std::unique_ptr<cluster::Lease>> made = base::Error("no data folder");
  if (auto data = run_.DataPath(); !data.ok()) {
    made = data.status();
  } else {
    made = cluster::Lease::New(*data, cluster::NewID(), node_, ttl);
  }
  if (!made.ok()) {
    cstate_.err = made.status().message();
    log_.Error("cluster_error", {{"error", cstate_.err}});
    if (cluster_tasks_) return;  // a retry is pending already
    auto tasks = std::make_shared<ClusterTasks>();
    cluster_tasks_ = tasks;
    tasks->threads.emplace_back([this, tasks, ttl] {
      if (!tasks->Sleep(ttl)) return;
      RunLock l(this);
      if (cluster_tasks_ != tasks) return;
      RetireClusterTasks();  // this thread is joined later, by a caller without mu_
      if (wanted_ && ClusterOn() && !lease_ && !closed_) JoinCluster();
    });
    return;
  }
  RetireClusterTasks();
  cstate_ = {};
  lease_ = std::shared_ptr<cluster::Lease>(std::move(made).value());
  joined_ = true;
  auto tasks = std::make_shared<ClusterTasks>();
  cluster_tasks_ = tasks;
  std::shared_ptr<cluster::Lease> lease = lease_;
  tasks->threads.emplace_back([this, tasks, lease, ttl] {
    do {
      Renew(lease);
      tasks->Post();
    } while (tasks->Sleep(lease->NextStepIn(ttl / 3)));
  });
  tasks->threads.emplace_back([this, tasks, lease] {
    while (tasks->WaitWake()) {
      std::optional<std::string> role;
      Notes notes = RefreshForRole();
      {
        RunLock l(this);
        if (tasks->stop.stop_requested()) {
          if (!closed_) (void)PutIntoEffect(notes);  // what was read is committed already
          return;
        }
        role = ApplyRole(notes);
      }
      if (role) (void)lease->Announce(*role);
    }
  });
  tasks->threads.emplace_back([this, tasks, lease, ttl] {
    const auto tick = ttl / 6;
    int lapsed = 0;
    auto last = MonoNow();
    while (tasks->Sleep(tick)) {
      const auto now = MonoNow();
      if (lease->Held()) {
        lapsed = 0;
      } else {
        lapsed = std::min(lapsed + 1, 2);
        // A tick this late means this process (or machine) was frozen: the
        // ticks it missed would have seen the lease lapse too, and another
        // node may be serving already.
        if (now - last > 2 * tick) lapsed = std::max(lapsed, 2);
      }
      last = now;
      if (lapsed >= 2) Fence(lease);
    }
  });
}

void Manager::LeaveCluster() {
  RetireClusterTasks();
  (void)StopLocked();
  if (lease_) {
    if (base::Status s = lease_->Close(); !s.ok()) {
      log_.Warn("cluster_error", {{"error", s.message()}});
    }
    lease_.reset();
  }
  joined_ = false;
  cstate_ = {};
  no_start_ = 0;
  base::MutexLock l(pmu_);
  latest_.reset();
}

void Manager::ClusterStep() {
  std::shared_ptr<cluster::Lease> lease;
  {
    RunLock l(this);
    lease = lease_;
  }
  if (!lease) return;
  Renew(lease);
  Notes notes = RefreshForRole();
  std::optional<std::string> role;
  {
    RunLock l(this);
    role = ApplyRole(notes);
  }
  if (role) (void)lease->Announce(*role);
}

Manager::Notes Manager::RefreshForRole() {
  Notes notes;
  if (!joined_) return notes;
  base::MutexLock w(write_mu_);
  RefreshShared(notes);
  return notes;
}

void Manager::Renew(const std::shared_ptr<cluster::Lease>& lease) {
  StepResult r;
  r.lease = lease;
  base::MutexLock rl(renew_mu_);
  const bool wanted = wanted_flag_.load();
  if (!wanted || MonoNow().count() < no_start_.load()) {
    // Not competing: paused by the administrator, or in the window after
    // the servers failed to start here.
    (void)lease->Release();
    (void)lease->Announce(wanted ? "standby" : "paused");
    r.nodes = lease->Nodes();
  } else {
    r.err = lease->Step(&r.state);
    r.nodes = lease->Nodes();
    r.fresh = true;
  }
  base::MutexLock l(pmu_);
  // Two steps can land before one is applied (the renewal thread's first
  // step and Start's own): a renewal must not hide the win of its epoch, or
  // the promotion would go unannounced.
  if (latest_ && latest_->lease == r.lease && latest_->state.Taken && r.state.Held &&
      r.state.Epoch == latest_->state.Epoch) {
    r.state.Taken = true;
    r.state.Previous = std::move(latest_->state.Previous);
  }
  latest_ = std::move(r);
}

std::optional<std::string> Manager::ApplyRole(const Notes& notes) {
  std::optional<StepResult> r;
  {
    base::MutexLock l(pmu_);
    r.swap(latest_);
  }
  std::shared_ptr<server::Server> fenced;
  {
    base::MutexLock l(live_mu_);
    fenced.swap(fenced_);
  }
  // Stopped by the watchdog without the lock: put the records in line
  // before anything else may start or change the servers.
  if (fenced && fenced == srv_) {
    (void)StopLocked();
    cstate_.held = false;
  }
  // The shared file as another node changed it, read before mu_ was taken.
  (void)PutIntoEffect(notes);
  if (!r || !lease_ || r->lease != lease_) return std::nullopt;  // or the file changed the cluster
  if (!wanted_ || !r->fresh) {
    cstate_.held = false;
    cstate_.nodes = std::move(r->nodes);
    return std::nullopt;
  }

  const std::string prev = cstate_.err;
  cstate_.err = r->err.ok() ? "" : r->err.message();
  if (!cstate_.err.empty() && cstate_.err != prev) {
    log_.Error("cluster_error", {{"error", cstate_.err}});
  }
  const cluster::State& st = r->state;
  cstate_.nodes = std::move(r->nodes);
  cstate_.epoch = st.Epoch;
  cstate_.holder = st.Holder.Released ? "" : st.Holder.Name;

  const auto now = MonoNow();
  // The step may be old by now (the lock was busy): start only on a lease
  // that is still held.
  if (st.Held && !srv_ && now.count() >= no_start_.load() && lease_->Held()) {
    if (st.Taken && st.Epoch != promoted_) {
      promoted_ = st.Epoch;
      log_.Info("cluster_promoted",
                {{"node", node_}, {"epoch", st.Epoch}, {"previous", st.Previous}});
    }
    cstate_.held = true;
    if (base::Status s = StartLocked(); !s.ok()) {
      cstate_.held = false;
      no_start_ = (now + 2 * lease_->TTL()).count();
      (void)lease_->Release();
      log_.Error("cluster_demoted",
                 {{"node", node_}, {"reason", "the servers did not start: " + s.message()}});
    }
  } else if (!st.Held) {
    cstate_.held = false;
    if (srv_ && !r->err.ok()) {
      // The lease lapsed because the folder failed, not because of a peer.
      log_.Warn("cluster_error", {{"error", kFenceText}});
      (void)StopLocked();
    } else if (srv_) {
      (void)StopLocked();
      log_.Warn("cluster_demoted", {{"node", node_},
                                    {"holder", st.Holder.Name},
                                    {"reason", "another node holds the lease"}});
    }
  } else if (!srv_) {
    // Held, but this node may not serve yet (the no-start window) or the
    // lease lapsed since the step: let another node have it.
    cstate_.held = false;
    (void)lease_->Release();
  } else {
    cstate_.held = true;
  }
  return std::string(cstate_.held ? "active" : "standby");
}

void Manager::Fence(const std::shared_ptr<cluster::Lease>& lease) {
  {
    base::MutexLock l(live_mu_);
    if (!live_) return;
  }
  if (lease->Held()) return;
  const auto deadline = MonoNow() + lease->TTL() / 12;
  for (;;) {
    if (mu_.TryLock()) {
      if (lease_ == lease && srv_ && !lease->Held()) {
        log_.Warn("cluster_error", {{"error", kFenceText}});
        (void)StopLocked();
        cstate_.held = false;
      }
      Publish();
      mu_.Unlock();
      return;
    }
    if (MonoNow() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (lease->Held()) return;
  std::shared_ptr<server::Server> set;
  {
    base::MutexLock l(live_mu_);
    set = live_;
    fenced_ = set;
  }
  if (!set) return;
  log_.Warn("cluster_error", {{"error", std::string(kFenceText) + " (the manager is busy)"}});
  (void)set->Stop();  // once per set; StopLocked's later call waits for this one
}

std::optional<ClusterStatus> Manager::ClusterStatusLocked() const {
  if (ActiveOn()) {
    ClusterStatus c;
    c.Node = node_.empty() ? HostName() : node_;
    c.Role = !wanted_ ? "paused" : "active";
    c.Active = true;
    c.Degraded = shared_ && shared_->Degraded();
    return c;
  }
  if (!ClusterOn() && !lease_) return std::nullopt;
  ClusterStatus c;
  c.Node = node_;
  c.Role = !wanted_ ? "paused" : cstate_.held ? "active" : "standby";
  c.Holder = cstate_.holder;
  c.Epoch = cstate_.epoch;
  c.TTLSeconds = ClusterTTLSeconds();
  c.Nodes = cstate_.nodes;
  c.Error = cstate_.err;
  return c;
}

}  // namespace varuzozor::core
