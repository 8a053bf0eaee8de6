// The Manager: the one object that owns an installation's state while the
// program runs.
//
// Owns: the stored configuration (as in the file) and the running
// configuration derived from it (defaults filled in), the running server set
// and its failure watcher, the connection guard and the storage rules with
// every home's usage (each created once, reconfigured in place), the
// dashboard counters, the event buffer's notification, the
// event deliverers (webhooks, event commands, mail) and the queue of failure
// notices that the run command watches.
// Also, in files of their own: the published model and the file check
// (model.cc), configuration changes (changes.cc),
// administrator accounts (admins.cc), API tokens (tokens.cc), the audit
// trail (trail.cc) and central configuration (central.cc, pulling over
// central_fetch.h); their records and errors are in admin_model.h.
// Uses: base, config, logbuf, guard, signin, session, server, hooks, audit,
// ldapauth.
//
// Thread safety: every public operation may be called from any thread. The
// state is split along its two concerns, each with its own lock:
//  - The model (stored configuration, administrators, tokens, and what is
//    derived from them: the running configuration and the token index) is
//    published whole as an immutable snapshot. Readers (View, LookupAdmin,
//    LookupToken, ListTokens, Status, ...) copy the pointer under snap_mu_,
//    a leaf lock held only for that copy, and never wait for a save or a
//    restart. Writers (ApplyIf, administrator and token changes, central
//    pulls, the cluster's reload of the shared file) are serialized by
//    write_mu_, which they hold across the file check, the save and the
//    commit. The 500 ms file check that catches up with hand edits runs on
//    a reader's thread only when write_mu_ is free at once (TryLock): the
//    other readers go on with the current snapshot.
//  - The running side (server set, guard, limits, deliverers, cluster role,
//    central pull loop) is changed under mu_, after the model's commit and
//    without write_mu_, always to the newest committed snapshot: a step that
//    finds a newer generation already in effect does nothing. What Status
//    reports of it is published under snap_mu_ each time mu_ is let go
//    (RunLock), so Status does not wait for mu_ either.
// Lock order, outermost first: write_mu_, mu_, renew_mu_, pmu_ and live_mu_,
// trail_mu_, snap_mu_, the event buffer's lock, the counters' lock; in
// practice write_mu_ and mu_ are never held together: writers let go of
// write_mu_ before they put a commit into effect. Records are logged
// while write_mu_ or mu_ is held, so nothing on the logging path (buffer,
// notification, counters) may take either. Server sets are stopped under
// mu_; their watcher threads take mu_ and are therefore joined only after
// mu_ is released.
//
// The failover cluster's role control is in cluster_role.cc (uses cluster):
// with an enabled cluster section the servers run only while this node holds
// the lease. In mode "active" there is no lease: every node serves and the
// guard's blocks are shared through etcd (shared_state.h), started and
// replaced under mu_ (its threads never take mu_). Its tasks take mu_ like any caller; the watchdog waits for it
// only briefly and can stop a server set without it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/timefmt.h"
#include "cluster/lease.h"
#include "config/config.h"
#include "core/admin_model.h"
#include "core/dashboard.h"
#include "core/shared_state.h"
#include "core/version.h"
#include "guard/guard.h"
#include "hooks/delivery.h"
#include "ldapauth/ldapauth.h"
#include "logbuf/buffer.h"
#include "rate/rate.h"
#include "server/server.h"
#include "session/session.h"
#include "signin/storage.h"

namespace varuzozor::core {

struct ServerStatus {
  std::string Protocol;
  // While running: the address the listener has; otherwise the configured one.
  std::string Address;
  bool Running = false;
  bool Disabled = false;
  int64_t Sessions = 0;
  std::string Error;  // why an enabled entry does not run while the others do
};

// The failover cluster as this node sees it.
struct ClusterStatus {
  std::string Node;
  std::string Role;    // "paused" (not wanted), "active" (holds the lease) or "standby"
  std::string Holder;  // empty when nobody holds the lease
  uint64_t Epoch = 0;
  int64_t TTLSeconds = 0;
  std::vector<cluster::Node> Nodes;
  std::string Error;  // the last cluster error
  // In mode "active" (every node serves): the shared state's store can't be
  // reached, so this node serves with its last copy.
  bool Active = false;
  bool Degraded = false;
};

// Where central configuration stands (central.cc).
struct CentralStatus {
  std::string URL;
  std::vector<std::string> Sections;  // the configured ones, or the default ones
  int64_t Interval = 5;               // minutes; 0 in the file reads 5
  std::optional<base::SysTime> Synced;   // the last successful pull
  std::optional<base::SysTime> Changed;  // the last pull that changed the configuration
  std::string Error;                     // the last failure; empty after a success
};

struct Status {
  std::string Version;
  bool Running = false;
  std::optional<base::SysTime> Since;  // only while running
  std::string Error;                   // the last start or server failure
  std::vector<ServerStatus> Servers;   // one per configured server, in order
  std::optional<ClusterStatus> Cluster;  // only with a cluster
  std::optional<CentralStatus> Central;  // while central configuration is on
};

// {"protocol", "address", "running", "disabled", "sessions", "error"}, the
// error omitted when empty.
boost::json::object ToJson(const ServerStatus& status);
// {"url", "sections", "interval_minutes", "synced", "changed", "error"}, the
// last three omitted when empty.
boost::json::object ToJson(const CentralStatus& status);
// {"node", "role", "holder" (omitted when empty), "epoch", "ttl_seconds",
// "nodes", "error" (omitted when empty)}.
boost::json::object ToJson(const ClusterStatus& status);
// {"version", "running", "since" (omitted when absent), "error" (omitted when
// empty), "servers", "cluster" and "central" (each omitted when absent)}.
boost::json::object ToJson(const Status& status);

// One account's storage: its quota (its own, or the security default) and
// the usage of its home folder (shared with every account on that home).
struct AccountUsage {
  std::string Username;
  std::string Home;
  int64_t QuotaBytes = 0;  // 0: no quota
  int64_t QuotaFiles = 0;
  int64_t Bytes = 0;
  int64_t Files = 0;
  bool Counted = false;   // a usage record exists (a scan ran or a quota applied)
  bool Scanning = false;
  std::optional<base::SysTime> Scanned;
  std::string ScanError;  // why the last scan failed; the figures are then unknown
};

// {"username", "home", "quota_bytes", "quota_files", "bytes", "files",
// "scanning", "scanned", "scan_error"}; bytes and files null while nothing
// was counted or the last scan failed, scanned omitted before the first
// scan, scan_error only after a failed one.
boost::json::object ToJson(const AccountUsage& usage);

// What tests replace; the program passes nothing.
struct ManagerOptions {
  server::Builder build = server::Build;
  // The wall clock of token times; the system clock when empty.
  std::function<base::SysTime()> now;
  hooks::DeliveryOptions delivery;
  // How long one second of cluster.ttl_seconds lasts (tests shorten it).
  std::chrono::nanoseconds cluster_second = std::chrono::seconds(1);
};

class Manager {
 public:
  // A Manager for the loaded configuration at `path`; nothing starts and no
  // file is opened.
  static std::unique_ptr<Manager> New(std::string path, config::Config cfg, base::Logger log,
                                      ManagerOptions options = {});
  // Closes if Close has not run.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // This computer's name in a failover cluster; empty means the host name.
  void SetNode(std::string node) VZ_EXCLUDES(mu_, write_mu_);
  // Marks the servers wanted and starts them unless they run. A failure is
  // returned, logged ("start_failed") and kept for Status until the next
  // successful start or a stop.
  base::Status Start() VZ_EXCLUDES(mu_, write_mu_);
  // Marks the servers not wanted and stops them; OK when nothing runs.
  base::Status Stop() VZ_EXCLUDES(mu_, write_mu_);
  // Once, at the end: stops what still runs and detaches from the event
  // buffer. Start fails afterwards.
  void Close() VZ_EXCLUDES(mu_, write_mu_);
  // What runs, against the stored configuration.
  core::Status Status() const VZ_EXCLUDES(mu_, write_mu_);

  // Failure notices of running servers, at most one waiting; the run command
  // ends the program on one when there is no administration page.
  server::ErrorQueue& Failed() { return failed_; }
  // The connection guard, for reports and unblocking.
  guard::Guard& Guard() { return guard_; }

  // Attaches the event buffer: every new entry is counted, and the buffer's
  // size and event files follow the running configuration's log section.
  void KeepLogs(std::shared_ptr<logbuf::Buffer> logs) VZ_EXCLUDES(mu_, write_mu_);
  // The counters of the current (or last) run of the servers.
  core::Stats Stats() const VZ_EXCLUDES(mu_, write_mu_);
  // The 30 newest file events still in the buffer, newest first.
  std::vector<FileEvent> RecentFiles() const VZ_EXCLUDES(mu_, write_mu_);
  // The live sessions of every running server; empty while stopped.
  std::vector<session::Info> Sessions() const VZ_EXCLUDES(mu_, write_mu_);
  // Cuts one session; false when it is unknown or nothing runs.
  bool Disconnect(const std::string& id) VZ_EXCLUDES(mu_, write_mu_);
  // Each account's current transfer rate and limit (bandwidth limits).
  std::vector<rate::AccountRate> Rates() { return limits_.Rates(); }

  // ---- Configuration changes (changes.cc)

  // The stored configuration without secrets (see ViewOf).
  config::Config View() const VZ_EXCLUDES(mu_, write_mu_);
  // The data folder of the stored configuration (the view leaves it out).
  base::Result<std::string> DataPath() const VZ_EXCLUDES(mu_, write_mu_);
  // Hashes the plain passwords sent (at most kMaxPasswordsPerChange) without
  // a lock; then, serialized with every other writer, catches up with the
  // file, runs the check on the current view, merges, validates, keeps
  // centrally managed sections, saves and commits; then puts the commit into
  // effect on the running side (changing the servers in place, or stopping
  // and starting them when they can't take it so). Readers see the old or
  // the new configuration throughout and never wait for any of it.
  // Refused changes leave the file, the stored and the running configuration
  // and the servers as they were. A failed start after an accepted change is
  // not an error here: it is logged ("start_failed"), kept for Status and put
  // in `report`, with the view and tag of the committed configuration.
  base::Status ApplyIf(config::Config next, const ApplyOptions& options = {},
                       ApplyReport* report = nullptr) VZ_EXCLUDES(mu_, write_mu_);

  // ---- Administrator accounts (admins.cc)

  // The main administrator for an empty name, else the named one (case
  // folded); nothing when there is no such account or no admin section.
  std::optional<AdminLookup> LookupAdmin(std::string_view name) VZ_EXCLUDES(mu_, write_mu_);
  bool HasAdminUsers() const VZ_EXCLUDES(mu_, write_mu_);
  // The named administrators in stored order (not the main one).
  std::vector<AdminInfo> AdminUsers() const VZ_EXCLUDES(mu_, write_mu_);
  // The caller has checked that the name is free and the role valid;
  // validation refuses the rest (kErrInvalidConfig).
  base::Status AddAdmin(std::string_view name, std::string_view password_hash,
                        std::string_view role) VZ_EXCLUDES(mu_, write_mu_);
  // Empty role or hash: unchanged. kErrNoSuchAdmin when the name is unknown.
  base::Status UpdateAdmin(std::string_view name, std::string_view role,
                           std::string_view password_hash) VZ_EXCLUDES(mu_, write_mu_);
  base::Status RemoveAdmin(std::string_view name) VZ_EXCLUDES(mu_, write_mu_);
  // The main administrator's password hash (saved like every change).
  base::Status SetMainPassword(std::string_view password_hash) VZ_EXCLUDES(mu_, write_mu_);
  // The second factor of the main (empty name) or a named administrator; an
  // empty secret turns it off and drops every recovery code.
  base::Status SetAdminMFA(std::string_view name, std::string_view secret,
                           std::vector<std::string> recovery_hashes) VZ_EXCLUDES(mu_, write_mu_);
  // Spends one recovery code (given as its hash); false when it is not one.
  base::Result<bool> UseRecoveryCode(std::string_view name, std::string_view code_hash)
      VZ_EXCLUDES(mu_, write_mu_);
  // The directory settings a sign-in test runs with; kErrDirectoryOff when
  // there are none or they are disabled.
  base::Result<config::LDAPConfig> DirectorySettings() const VZ_EXCLUDES(mu_, write_mu_);
  // A directory sign-in that signs nobody in: what the running configuration's
  // directory says of this name and password (kErrDirectoryOff when it is off,
  // else the directory client's result or error). Runs without a lock.
  base::Result<ldapauth::Result> TestLDAP(std::string_view name, std::string_view password) const
      VZ_EXCLUDES(mu_, write_mu_);

  // ---- API tokens (tokens.cc)

  std::vector<TokenInfo> ListTokens() VZ_EXCLUDES(mu_, write_mu_);
  // Makes and stores a token; the returned text is its only copy.
  base::Result<std::pair<std::string, TokenInfo>> CreateToken(std::string_view label,
                                                              std::string_view scope)
      VZ_EXCLUDES(mu_, write_mu_);
  // Whether a token with exactly this id was there to remove.
  base::Result<bool> RevokeToken(std::string_view id) VZ_EXCLUDES(mu_, write_mu_);
  // The stored token whose hash matches the presented text; every stored
  // hash is compared, each in constant time.
  std::optional<TokenInfo> LookupToken(std::string_view token) VZ_EXCLUDES(mu_, write_mu_);
  // Notes a use; the file is written at most once a minute per token.
  void TouchToken(std::string_view id) VZ_EXCLUDES(mu_, write_mu_);

  // ---- Audit trail (trail.cc)

  // Appends an entry; a failure is logged ("audit_failed"), never returned:
  // the audited action has taken effect either way.
  void Audit(audit::Entry entry) VZ_EXCLUDES(mu_, write_mu_);
  // The n newest entries and the check of the whole chain.
  base::Result<AuditReport> AuditTrail(std::size_t n) VZ_EXCLUDES(mu_, write_mu_);

  // ---- Central configuration (central.cc)

  // One pull now. The failure's message when it fails, when this server
  // takes no settings from a central one, or (on a standby cluster node,
  // which does not pull) when the last pull failed.
  base::Status SyncCentral() VZ_EXCLUDES(mu_, write_mu_);
  // What this installation serves as a central one: the shared sections
  // `asked` for (none: every one that `central.serve_sections` allows, by
  // default all seven) by name, in ascending order, absent ones as null,
  // plain passwords replaced by their hashes. Names of no shared section are
  // left out (a newer caller's); one that is not served fails with
  // kErrNotShared, naming it.
  base::Result<boost::json::object> CentralSections(const std::vector<std::string>& asked = {})
      VZ_EXCLUDES(mu_, write_mu_);

  // ---- Storage quotas (usage.cc)

  // Every configured account with its quota and its home's usage, in
  // configuration order.
  std::vector<AccountUsage> Usage() const VZ_EXCLUDES(mu_, write_mu_);
  // Queues a scan of the named account's home (every account's home for an
  // empty name) on the guard's scan thread; the number of homes queued, or
  // kErrNoSuchAccount.
  base::Result<int> ScanUsage(std::string_view username) VZ_EXCLUDES(mu_, write_mu_);

  // Event delivery: the last webhook outcomes, newest first.
  std::vector<hooks::Result> HookResults() const { return delivery_->Results(); }
  // What the deliverers counted since the program started.
  hooks::DeliveryTally HookTally() const { return delivery_->Tally(); }
  // The last hour's bytes per step (dashboard.h), up to now.
  std::vector<ThroughputPoint> Throughput() const { return stats_.Throughput(Now()); }
  // The counters since the program started (never reset, also not when the
  // servers restart), with that time as `Since`.
  core::Totals Totals() const {
    core::Totals t = stats_.GetTotals();
    t.Since = made_;
    return t;
  }

 private:
  Manager(std::string path, config::Config cfg, base::Logger log, ManagerOptions options);

  // ---- The model (model.cc)

  // One generation of the stored configuration and what is derived from it;
  // never changed once published.
  struct Model {
    uint64_t gen = 0;
    config::Config cfg;  // as in the file
    config::Config run;  // the running configuration: defaults filled in
    // The stored tokens' hashes as raw digests, word by word, in stored
    // order (token_valid is all ones for a hash of 64 hex digits, else 0:
    // such a hash never matches).
    std::array<std::vector<uint64_t>, 4> token_words;
    std::vector<uint64_t> token_valid;
  };
  // An event a commit asks the running side to log once the commit is in
  // effect (with one attribute when `key` is not empty).
  struct Note {
    std::string event;
    std::string key;
    std::string value;
  };
  using Notes = std::vector<Note>;
  // What Status reports of the running side, published as mu_ is let go.
  struct Report {
    std::shared_ptr<const Model> applied;  // the generation in effect
    std::shared_ptr<server::Server> srv;
    base::SysTime since{};
    std::string last_err;
    std::optional<ClusterStatus> cluster;
    std::shared_ptr<const std::atomic<bool>> degraded;  // read at each Status: it changes on its own
    std::optional<CentralStatus> central;
    std::shared_ptr<logbuf::Buffer> logs;
  };
  // mu_ for one step of the running side; publishes the Report on release.
  class VZ_SCOPED_CAPABILITY RunLock {
   public:
    explicit RunLock(Manager* m) VZ_ACQUIRE(m->mu_) : m_(m) { m_->mu_.Lock(); }
    ~RunLock() VZ_RELEASE();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

   private:
    Manager* const m_;
  };

  static std::shared_ptr<const Model> MakeModel(config::Config cfg, uint64_t gen);
  // The newest committed model, for readers.
  std::shared_ptr<const Model> Snapshot() const VZ_EXCLUDES(snap_mu_);
  std::shared_ptr<const Report> Reported() const VZ_EXCLUDES(snap_mu_);
  // The newest committed model, for the writer that holds write_mu_.
  const Model& Current() const VZ_REQUIRES(write_mu_) { return *committed_; }
  // Publishes `cfg` as the next generation.
  void Commit(config::Config cfg) VZ_REQUIRES(write_mu_) VZ_EXCLUDES(snap_mu_);
  void Publish() VZ_REQUIRES(mu_) VZ_EXCLUDES(snap_mu_);
  // The reader's file check: at most every 500 ms, and only on the thread
  // that finds write_mu_ free.
  void CheckFile() VZ_EXCLUDES(write_mu_, mu_);
  // Reads the file when it changed since it was last read or written (at
  // most every 500 ms unless forced) and returns it then.
  std::optional<config::Config> ReadChangedFile(bool force) VZ_REQUIRES(write_mu_);
  // Takes over administrator and token changes that the command line made
  // to the file while the service runs.
  void SyncSecrets() VZ_REQUIRES(write_mu_);
  // Before every write: the stored configuration caught up with the file;
  // a commit that the running side must put into effect adds its note.
  void CatchUp(Notes& notes) VZ_REQUIRES(write_mu_);
  // Takes a file edited by hand as it is (administrator and token changes
  // alone are merged in place), so that a write never undoes the edit.
  void TakeFileEdits(Notes& notes) VZ_REQUIRES(write_mu_);
  // Inside a cluster: takes in the shared file when another node changed it.
  void RefreshShared(Notes& notes) VZ_REQUIRES(write_mu_);
  // Saves `cfg` to the file and remembers what the file now looks like.
  base::Status SaveLocked(config::Config& cfg) VZ_REQUIRES(write_mu_);

  // ---- The running side

  // Puts the newest committed model into effect unless it already is, and
  // logs `notes`: restarts running servers only when they would serve it
  // differently and the set can't take it in place.
  ApplyReport PutIntoEffect(const Notes& notes) VZ_REQUIRES(mu_);
  // PutIntoEffect under its own RunLock, for a writer that let go of
  // write_mu_; nothing when `notes` is empty.
  ApplyReport Effect(const Notes& notes) VZ_EXCLUDES(write_mu_, mu_);
  // Takes `model` as the generation in effect and hands its running
  // configuration to the guard, the limits, the deliverers, the event
  // buffer, the cluster and the central pull.
  void Reconfigure(std::shared_ptr<const Model> model) VZ_REQUIRES(mu_);
  base::Status StartLocked() VZ_REQUIRES(mu_);
  base::Status StopLocked() VZ_REQUIRES(mu_);
  // The reasons of the entries that do not run, one per line.
  std::string EntryErrors() const VZ_REQUIRES(mu_);
  void KeepLogsLocked() VZ_REQUIRES(mu_);
  // Queues a scan of every home with a quota that was never counted.
  void ScanQuotaHomes() VZ_REQUIRES(mu_);
  // Runs on its own thread, one per started set, until `stop`.
  void Watch(std::shared_ptr<server::Server> set, std::stop_token stop) VZ_EXCLUDES(mu_);

  // ---- Administration model (changes.cc, admins.cc, tokens.cc, trail.cc)

  // `hashed`: HashSentPasswords(next), made before write_mu_ was taken.
  base::Status ApplyLocked(config::Config next, const ApplyOptions& options,
                           const std::vector<std::string>& hashed, ApplyReport* report,
                           Notes& notes) VZ_REQUIRES(write_mu_);
  // The one write path of administrator changes: `step` edits the admin
  // section of a copy, which is validated, saved and committed.
  base::Status SaveAdmin(const std::function<base::Status(config::AdminConfig&)>& step,
                         Notes& notes) VZ_REQUIRES(write_mu_);
  // Each of the administrator changes: SaveAdmin under write_mu_, then the
  // running side for what the file check took in.
  base::Status ChangeAdmin(const std::function<base::Status(config::AdminConfig&)>& step)
      VZ_EXCLUDES(write_mu_, mu_);
  base::Result<audit::Log*> OpenTrail() VZ_EXCLUDES(trail_mu_);
  void AppendAudit(audit::Log* trail, audit::Entry& entry) const;
  base::SysTime Now() const;

  // ---- Failover cluster (cluster_role.cc)
  struct ClusterTasks;
  // What a renewal found, handed to the application.
  struct StepResult {
    std::shared_ptr<cluster::Lease> lease;
    cluster::State state;
    base::Status err;
    std::vector<cluster::Node> nodes;
    bool fresh = false;  // a real Step ran (not a release while not competing)
  };
  bool ClusterOn() const VZ_REQUIRES(mu_);
  int64_t ClusterTTLSeconds() const VZ_REQUIRES(mu_);
  std::chrono::nanoseconds ClusterTTL() const VZ_REQUIRES(mu_);
  // Joins, rejoins or leaves as the running configuration asks.
  void ClusterConfigure() VZ_REQUIRES(mu_);
  void JoinCluster() VZ_REQUIRES(mu_);
  void LeaveCluster() VZ_REQUIRES(mu_);
  // Stops the cluster's tasks; their threads are joined later without mu_.
  void RetireClusterTasks() VZ_REQUIRES(mu_);
  // One renewal and application right away.
  void ClusterStep() VZ_EXCLUDES(mu_, write_mu_);
  // One election step with the shared folder, without mu_ (it may block).
  void Renew(const std::shared_ptr<cluster::Lease>& lease) VZ_EXCLUDES(mu_, pmu_, renew_mu_);
  // The reload of the shared file that precedes each application, under
  // write_mu_ and without mu_.
  Notes RefreshForRole() VZ_EXCLUDES(write_mu_, mu_);
  // Brings the servers in line with the last renewal, after putting
  // `notes`' commit into effect; returns the role to announce (outside mu_),
  // or nothing.
  std::optional<std::string> ApplyRole(const Notes& notes) VZ_REQUIRES(mu_) VZ_EXCLUDES(pmu_);
  // Stops the servers when `lease` is no longer held, waiting for mu_ only
  // briefly.
  void Fence(const std::shared_ptr<cluster::Lease>& lease) VZ_EXCLUDES(mu_);
  std::optional<ClusterStatus> ClusterStatusLocked() const VZ_REQUIRES(mu_);
  // Mode "active": starts, replaces or ends the shared state to match run_.
  void ShareConfigure() VZ_REQUIRES(mu_);
  bool ActiveOn() const VZ_REQUIRES(mu_);
  void SetLive(std::shared_ptr<server::Server> set) VZ_EXCLUDES(live_mu_);

  const std::string path_;
  const base::Logger log_;
  // `build` with BuildArgs::set_password filled in by SetUserPassword.
  server::Builder WithPasswords(server::Builder build);
  // Stores a new password for a configured account, as a saved change.
  base::Status SetUserPassword(const std::string& user, const std::string& password)
      VZ_EXCLUDES(mu_);
  const server::Builder build_;
  const std::function<base::SysTime()> now_;  // see ManagerOptions
  const std::chrono::nanoseconds cluster_second_;  // see ManagerOptions
  const base::SysTime made_;  // when the program made the Manager: the totals' start
  server::ErrorQueue failed_{1};
  guard::Guard guard_;
  // Mode "active" only; made after guard_ and so ended before it.
  std::unique_ptr<SharedState> shared_ VZ_GUARDED_BY(mu_);
  std::optional<config::EtcdConfig> shared_cfg_ VZ_GUARDED_BY(mu_);
  // The upload limit, the default quota and the usage of every home; like
  // the guard, created once and reconfigured in place.
  signin::Storage storage_;
  // Bandwidth limits; like the guard, created once and reconfigured in place.
  rate::Limits limits_;
  Counters stats_;
  // Webhooks, event commands and mail; configured under mu_, fed by the
  // buffer's notification, closed by Close after mu_ is released.
  const std::unique_ptr<hooks::Delivery> delivery_;

  // ---- The model's writers
  base::Mutex write_mu_;
  std::shared_ptr<const Model> committed_ VZ_GUARDED_BY(write_mu_);
  // What the file looked like when last read or written by us.
  bool file_known_ VZ_GUARDED_BY(write_mu_) = false;
  int64_t file_mod_ns_ VZ_GUARDED_BY(write_mu_) = 0;
  int64_t file_size_ VZ_GUARDED_BY(write_mu_) = 0;
  std::string load_err_ VZ_GUARDED_BY(write_mu_);  // the last error loading the shared file
  // When the file was last checked (steady clock, ns; 0 before the first
  // check): readers look at it before they try write_mu_.
  std::atomic<int64_t> synced_at_{0};
  // Whether the installation takes part in a cluster (lease_ is set), for
  // writers, which decide by it how to catch up with the file.
  std::atomic<bool> joined_{false};

  // ---- Published snapshots: held only for a pointer copy
  mutable base::Mutex snap_mu_;
  std::shared_ptr<const Model> model_ VZ_GUARDED_BY(snap_mu_);
  std::shared_ptr<const Report> report_ VZ_GUARDED_BY(snap_mu_);

  // ---- The running side
  mutable base::Mutex mu_;
  std::shared_ptr<const Model> applied_ VZ_GUARDED_BY(mu_);  // the generation in effect
  std::shared_ptr<logbuf::Buffer> logs_ VZ_GUARDED_BY(mu_);
  config::Config run_ VZ_GUARDED_BY(mu_);  // applied_->run
  std::shared_ptr<server::Server> srv_ VZ_GUARDED_BY(mu_);
  std::jthread watcher_ VZ_GUARDED_BY(mu_);  // of srv_; its stop token is the stopping signal
  std::vector<std::jthread> retired_ VZ_GUARDED_BY(mu_);  // stopped watchers, joined without mu_
  base::SysTime since_ VZ_GUARDED_BY(mu_){};
  std::string last_err_ VZ_GUARDED_BY(mu_);
  std::string node_ VZ_GUARDED_BY(mu_);
  bool wanted_ VZ_GUARDED_BY(mu_) = false;
  bool closed_ VZ_GUARDED_BY(mu_) = false;

  // ---- Failover cluster state (cluster_role.cc)
  struct ClusterState {
    bool held = false;  // this node serves as the active node
    std::string holder;
    uint64_t epoch = 0;
    std::vector<cluster::Node> nodes;
    std::string err;  // the last cluster error
  };
  std::shared_ptr<cluster::Lease> lease_ VZ_GUARDED_BY(mu_);
  // The renewal, application and watchdog tasks, or the pending join retry.
  std::shared_ptr<ClusterTasks> cluster_tasks_ VZ_GUARDED_BY(mu_);
  ClusterState cstate_ VZ_GUARDED_BY(mu_);
  uint64_t promoted_ VZ_GUARDED_BY(mu_) = 0;
  // Read without mu_ by the cluster's tasks.
  std::atomic<bool> wanted_flag_{false};
  std::atomic<int64_t> no_start_{0};  // no start before this (lease clock, ns)
  // srv_ for the watchdog, and a set that the watchdog stopped without mu_.
  base::Mutex live_mu_;
  std::shared_ptr<server::Server> live_ VZ_GUARDED_BY(live_mu_);
  std::shared_ptr<server::Server> fenced_ VZ_GUARDED_BY(live_mu_);
  // Held by a renewal from its look at wanted_flag_ to the end of its step,
  // and by Stop around its release: a step that began before Stop can't
  // claim the lease right after Stop gave it up.
  base::Mutex renew_mu_;
  base::Mutex pmu_;
  std::optional<StepResult> latest_ VZ_GUARDED_BY(pmu_);

  // ---- Audit trail: opened on first use and kept for the life of the process.
  base::Mutex trail_mu_;
  std::unique_ptr<audit::Log> trail_ VZ_GUARDED_BY(trail_mu_);

  // ---- Central configuration (central.cc)
  // Starts, restarts or ends the pull loop to match the running
  // configuration and whether the servers are wanted.
  void CentralConfigure() VZ_REQUIRES(mu_);
  // One pull: fetch without a lock, commit under write_mu_, put into effect
  // and record under mu_. A stop request drops the result.
  void CentralSync(std::stop_token stop) VZ_EXCLUDES(mu_, write_mu_);
  // The commit of the pulled sections; `entry` gets the audit record when
  // something changed.
  base::Status ApplyCentral(const boost::json::object& sections, Notes& notes,
                            std::optional<audit::Entry>& entry) VZ_REQUIRES(write_mu_);
  std::optional<CentralStatus> CentralStatusLocked() const VZ_REQUIRES(mu_);
  void CentralLoop(std::stop_token stop, std::chrono::minutes period) VZ_EXCLUDES(mu_);
  struct CentralState {
    std::optional<base::SysTime> synced;
    std::optional<base::SysTime> changed;
    std::string err;
    std::string tuning;  // the settings the running loop was started with
    std::jthread loop;   // its stop token is the loop's stop signal
  };
  CentralState central_ VZ_GUARDED_BY(mu_);
};

}  // namespace varuzozor::core
