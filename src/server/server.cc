#include "server/server.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>

#include "base/json.h"
#include "base/timefmt.h"
#include "ldapauth/ldapauth.h"

namespace varuzozor::server {

using base::Error;
using base::Status;

bool ErrorQueue::Offer(Status error) {
  {
    base::MutexLock l(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(error));
  }
  cv_.notify_all();
  return true;
}

std::optional<Status> ErrorQueue::Wait(std::stop_token stop) {
  // Registered before taking mu_: a stop already requested runs the callback
  // right here, and it takes mu_ itself so that no wake-up falls between the
  // check below and the wait.
  std::stop_callback wake(stop, [this] {
    base::MutexLock l(mu_);
    cv_.notify_all();
  });
  base::MutexLock l(mu_);
  while (items_.empty() && !stop.stop_requested()) cv_.wait(mu_);
  if (stop.stop_requested() || items_.empty()) return std::nullopt;
  Status s = std::move(items_.front());
  items_.pop_front();
  return s;
}

std::optional<Status> ErrorQueue::TryTake() {
  base::MutexLock l(mu_);
  if (items_.empty()) return std::nullopt;
  Status s = std::move(items_.front());
  items_.pop_front();
  return s;
}

namespace {

// Errors joined by line feeds; OK when there are none.
Status Join(const std::vector<Status>& errs) {
  std::string text;
  for (const Status& e : errs) {
    if (!text.empty()) text += "\n";
    text += e.message();
  }
  if (errs.size() == 1) return errs[0];
  return text.empty() ? Status() : Error(std::move(text));
}

// Room for one failure notice per server of any set a configuration holds.
constexpr std::size_t kErrorRoom = 64;

// The account store of a configuration: its accounts, with directory
// sign-in when its ldap section is on.
base::Result<std::shared_ptr<const auth::Store>> StoreOf(const config::Config& cfg,
                                                         const base::Logger& log) {
  auto users = auth::NewStore(cfg.users);
  if (!users.ok()) return users.status();
  // Names that are not configured accounts sign in against the directory.
  if (cfg.ldap && !cfg.ldap->disabled) (*users)->SetDirectory(ldapauth::New(*cfg.ldap, log));
  return std::shared_ptr<const auth::Store>(std::move(users).value());
}

// The quota an account works under: its own, else the security default.
std::pair<int64_t, int64_t> QuotaOf(const config::UserConfig& u, const config::Config& cfg) {
  const config::SecurityConfig sec = cfg.SecurityOrDefault();
  return {u.quota_bytes > 0 ? u.quota_bytes : sec.quota_bytes,
          u.quota_files > 0 ? u.quota_files : sec.quota_files};
}

// Whether a limit `after` allows less than `before` (0 is no limit).
bool Smaller(int64_t before, int64_t after) {
  return after > 0 && (before == 0 || after < before);
}

// Why a session of `before` can't go on as `after` describes the account, or
// "" when it may: sessions keep the rights and home they signed in with, so
// anything taken away ends them, while what is added waits for the next
// sign-in.
std::string Narrowed(const config::UserConfig& before, const config::Config& prev,
                     const config::UserConfig& after, const config::Config& next) {
  if (!before.disabled && after.disabled) return "the account was disabled";
  if (before.HomeDir() != after.HomeDir()) return "the account's home folder changed";
  vfs::Perms a = auth::PermsOf(before.permissions), b = auth::PermsOf(after.permissions);
  if ((a.Read && !b.Read) || (a.Write && !b.Write) || (a.Delete && !b.Delete) ||
      (a.List && !b.List)) {
    return "the account lost a right";
  }
  auto [qb, qf] = QuotaOf(before, prev);
  auto [nb, nf] = QuotaOf(after, next);
  if (Smaller(qb, nb) || Smaller(qf, nf)) return "the account's quota was lowered";
  return "";
}

}  // namespace

Server::Server(base::Logger log, guard::Guard* guard, Builder build)
    : log_(std::move(log)), guard_(guard), build_(std::move(build)), errs_(kErrorRoom) {}

Server::~Server() { (void)Stop(); }

base::Result<std::shared_ptr<Server>> Server::Start(const config::Config& cfg, guard::Guard* guard,
                                                    base::Logger log, const Builder& build,
                                                    rate::Limits* limits,
                                                    signin::Storage* storage) {
  struct stat st;
  if (::stat(cfg.root.c_str(), &st) != 0) {
    return base::Wrap(base::ErrnoError(cfg.root, errno), "root");
  }
  if (!S_ISDIR(st.st_mode)) return Error("root: " + cfg.root + " is not a folder");
  auto store = StoreOf(cfg, log);
  if (!store.ok()) return store.status();
  auto data_dir = cfg.DataPath();
  if (!data_dir.ok()) return base::Wrap(data_dir.status(), "data_dir");

  std::shared_ptr<Server> set(new Server(log, guard, build));
  base::Status failed;
  {
    base::MutexLock a(set->apply_mu_);
    set->data_dir_ = *data_dir;
    set->users_ = std::make_shared<auth::Accounts>(std::move(store).value());
    set->door_ = std::make_shared<const signin::Door>(signin::Door::Options{
        .root = cfg.root, .users = set->users_, .guard = guard, .limits = limits,
        .storage = storage, .scan = cfg.scan, .data_dir = *data_dir});
    std::vector<Slot> slots(cfg.servers.size());
    std::vector<base::Status> errs;
    bool enabled = false;
    for (std::size_t i = 0; i < cfg.servers.size(); ++i) {
      slots[i].entry = cfg.servers[i];
      if (cfg.servers[i].disabled) continue;
      enabled = true;
      auto opened = set->Open(cfg.servers[i], cfg);
      if (opened.ok()) {
        slots[i].listener = std::move(opened).value();
      } else {
        slots[i].error = opened.status().message();
        errs.push_back(opened.status());
      }
    }
    bool any = false;
    for (const Slot& slot : slots) any = any || slot.listener != nullptr;
    if (enabled && !any) {
      // Nothing could start: the set never existed.
      set->stopped_ = true;
      failed = Join(errs);
    } else {
      // The caller reports a start that failed whole; these fail alone.
      for (const Status& e : errs) log.Error("start_failed", {{"error", e.message()}});
      set->cfg_ = cfg.Clone();
      set->SetExpiries(cfg);
      set->expiry_ = std::jthread([s = set.get()](std::stop_token stop) { s->WatchExpiry(stop); });
      for (const Slot& slot : slots) {
        if (slot.listener) set->Serve(slot.entry.protocol, slot.listener);
      }
      base::MutexLock l(set->mu_);
      set->slots_ = std::move(slots);
    }
  }
  if (!failed.ok()) return failed;
  return set;
}

base::Result<std::shared_ptr<Listener>> Server::Open(const config::ServerConfig& entry,
                                                     const config::Config& cfg) {
  BuildArgs args{entry, cfg.root, data_dir_, guard_, log_, door_, {}};
  auto made = build_(args);
  Status err = made.ok() ? (*made)->Listen() : made.status();
  if (!err.ok()) {
    // A built server that never served closes with `made`.
    return base::Wrap(err, entry.protocol + " server on " + entry.Addr());
  }
  std::shared_ptr<Listener> listener = std::move(made).value();
  log_.Info("listening", {{"proto", entry.protocol}, {"address", listener->Addr()}});
  return listener;
}

void Server::OpenSlot(Slot& slot, const config::Config& cfg, std::vector<Status>& errs) {
  auto opened = Open(slot.entry, cfg);
  if (opened.ok()) {
    slot.listener = std::move(opened).value();
    return;
  }
  slot.error = opened.status().message();
  errs.push_back(opened.status());
  log_.Error("start_failed", {{"error", slot.error}});
}

void Server::Serve(const std::string& protocol, std::shared_ptr<Listener> listener) {
  Running r;
  r.listener = listener;
  r.serving = std::thread([l = std::move(listener), errs = &errs_, protocol] {
    Status s = l->Serve();
    if (!s.ok()) errs->Offer(base::Wrap(s, protocol + " server"));
  });
  running_.push_back(std::move(r));
}

std::vector<Status> Server::Close(std::vector<std::shared_ptr<Listener>> listeners) {
  std::vector<Status> errs;
  for (const auto& l : listeners) {
    if (Status s = l->Stop(); !s.ok()) errs.push_back(s);
  }
  for (const auto& l : listeners) {
    for (auto it = running_.begin(); it != running_.end(); ++it) {
      if (it->listener != l) continue;
      it->serving.join();
      running_.erase(it);
      break;
    }
  }
  return errs;
}

bool Server::CanApply(const config::Config& running, const config::Config& next) {
  return running.root == next.root && running.data_dir == next.data_dir;
}

Status Server::Apply(const config::Config& next) {
  base::MutexLock a(apply_mu_);
  if (stopped_) return Error("the servers are stopped");
  const bool accounts_changed = cfg_.users != next.users || cfg_.ldap != next.ldap;
  if (accounts_changed) {
    auto store = StoreOf(next, log_);
    if (!store.ok()) return base::Wrap(store.status(), "accounts");
    users_->Replace(std::move(store).value());
  }

  std::vector<Slot> old = Slots();
  std::vector<bool> kept(old.size(), false);
  std::vector<Slot> slots(next.servers.size());
  std::vector<std::size_t> to_open;
  for (std::size_t i = 0; i < next.servers.size(); ++i) {
    slots[i].entry = next.servers[i];
    if (next.servers[i].disabled) continue;
    // An unchanged entry that serves keeps its listener (and its sessions),
    // wherever it moved in the list.
    for (std::size_t j = 0; j < old.size(); ++j) {
      if (kept[j] || !old[j].listener || old[j].entry != next.servers[i]) continue;
      kept[j] = true;
      slots[i].listener = old[j].listener;
      break;
    }
    if (!slots[i].listener) to_open.push_back(i);
  }
  std::vector<std::shared_ptr<Listener>> retire;
  for (std::size_t j = 0; j < old.size(); ++j) {
    if (!kept[j] && old[j].listener) retire.push_back(old[j].listener);
  }
  // New listeners bind first, so a server that moves to another port is
  // never away; one that needs an address a retiring listener holds binds
  // after that one is closed.
  auto holds = [&](const config::ServerConfig& e) {
    for (std::size_t j = 0; j < old.size(); ++j) {
      if (!kept[j] && old[j].listener && old[j].entry.port == e.port) return true;
    }
    return false;
  };
  std::vector<Status> errs;
  std::vector<std::size_t> later;
  for (std::size_t i : to_open) {
    if (holds(slots[i].entry)) {
      later.push_back(i);
    } else {
      OpenSlot(slots[i], next, errs);
    }
  }
  if (!retire.empty()) {
    // Readers see the retiring listeners gone before they close.
    {
      base::MutexLock l(mu_);
      for (Slot& s : slots_) {
        for (const auto& r : retire) {
          if (s.listener == r) s.listener.reset();
        }
      }
    }
    for (const Status& s : Close(retire)) log_.Warn("server_failed", {{"error", s.message()}});
  }
  for (std::size_t i : later) OpenSlot(slots[i], next, errs);
  for (std::size_t i : to_open) {
    if (slots[i].listener) Serve(slots[i].entry.protocol, slots[i].listener);
  }
  {
    base::MutexLock l(mu_);
    slots_ = slots;
  }
  // The door takes a new scan section in place, for the sign-ins after it.
  if (cfg_.scan != next.scan) door_->SetScan(next.scan);
  config::Config prev = std::move(cfg_);
  cfg_ = next.Clone();
  if (accounts_changed) {
    EndNarrowedSessions(prev, next);
    SetExpiries(next);
  }
  return Join(errs);
}

void Server::EndNarrowedSessions(const config::Config& prev, const config::Config& next) {
  std::map<std::string, std::string> why;  // account -> reason its sessions end
  // A browser session outlives its sign-in by hours, so a new password ends
  // it; a file client's connection signed in once and ends on its own.
  std::set<std::string> new_password;
  for (const config::UserConfig& before : prev.users) {
    for (const config::UserConfig& after : next.users) {
      if (after.username == before.username &&
          (after.password_hash != before.password_hash || after.password != before.password)) {
        new_password.insert(before.username);
      }
    }
  }
  std::set<std::string> configured;
  for (const config::UserConfig& u : prev.users) configured.insert(u.username);
  for (const config::UserConfig& before : prev.users) {
    const config::UserConfig* after = nullptr;
    for (const config::UserConfig& u : next.users) {
      if (u.username == before.username) after = &u;
    }
    std::string reason =
        after ? Narrowed(before, prev, *after, next) : std::string("the account was removed");
    if (!reason.empty()) why[before.username] = reason;
  }
  // Directory people signed in under the old directory settings.
  const bool directory_changed = prev.ldap != next.ldap;
  EndSessions([&](const session::Info& info) -> std::string {
    if (auto it = why.find(info.User); it != why.end()) return it->second;
    if (directory_changed && !configured.contains(info.User)) {
      return "the directory settings changed";
    }
    if (info.Protocol == "web" && new_password.contains(info.User)) {
      return "the account's password changed";
    }
    return "";
  });
}

void Server::EndSessions(const std::function<std::string(const session::Info&)>& why) {
  for (const Slot& slot : Slots()) {
    if (!slot.listener) continue;
    for (const session::Info& info : slot.listener->SessionList()) {
      if (info.User.empty()) continue;  // not signed in yet: it meets the new accounts
      std::string reason = why(info);
      if (reason.empty()) continue;
      log_.Info("disconnect_forced", {{"proto", info.Protocol},
                                      {"remote", info.Remote},
                                      {"user", info.User},
                                      {"id", info.ID},
                                      {"reason", reason}});
      slot.listener->Disconnect(info.ID);
    }
  }
}

void Server::SetExpiries(const config::Config& cfg) {
  std::map<std::string, base::SysTime> times;
  for (const config::UserConfig& u : cfg.users) {
    if (u.expires.empty()) continue;
    // Validation has checked the form; the store refuses what does not parse.
    if (auto t = base::ParseRFC3339(u.expires); t.ok()) times[u.username] = t->time;
  }
  base::MutexLock l(exp_mu_);
  expiries_ = std::move(times);
  expiries_changed_ = true;
  exp_cv_.notify_all();
}

void Server::WatchExpiry(std::stop_token stop) {
  std::stop_callback wake(stop, [this] {
    base::MutexLock l(exp_mu_);
    exp_cv_.notify_all();
  });
  while (!stop.stop_requested()) {
    std::set<std::string> expired;
    base::SysTime next;
    {
      base::MutexLock l(exp_mu_);
      expiries_changed_ = false;
      const base::SysTime now = std::chrono::system_clock::now();
      next = now + std::chrono::minutes(1);
      for (const auto& [name, at] : expiries_) {
        if (at <= now) {
          expired.insert(name);
        } else {
          next = std::min(next, at);
        }
      }
    }
    if (!expired.empty()) {
      EndSessions([&](const session::Info& info) -> std::string {
        return expired.contains(info.User) ? "the account expired" : "";
      });
    }
    base::MutexLock l(exp_mu_);
    while (!stop.stop_requested() && !expiries_changed_ &&
           std::chrono::system_clock::now() < next) {
      exp_cv_.wait_until(exp_mu_, next);
    }
  }
}

std::vector<Server::Slot> Server::Slots() const {
  base::MutexLock l(mu_);
  return slots_;
}

Status Server::Stop() {
  base::MutexLock a(apply_mu_);
  if (stopped_) return stop_err_;
  stopped_ = true;
  if (expiry_.joinable()) {
    expiry_.request_stop();
    expiry_.join();
  }
  // Checks still queued are dropped now: the clients that wait for them get
  // no answer from servers that stop.
  if (door_) door_->Stop();
  std::vector<std::shared_ptr<Listener>> all;
  {
    base::MutexLock l(mu_);
    for (Slot& slot : slots_) {
      if (slot.listener) all.push_back(std::move(slot.listener));
    }
  }
  stop_err_ = Join(Close(std::move(all)));
  return stop_err_;
}

std::string Server::Addr(std::size_t i) const {
  base::MutexLock l(mu_);
  if (i >= slots_.size() || !slots_[i].listener) return "";
  return slots_[i].listener->Addr();
}

EntryState Server::Entry(std::size_t i) const {
  base::MutexLock l(mu_);
  EntryState st;
  if (i >= slots_.size()) return st;
  if (slots_[i].listener) {
    st.running = true;
    st.addr = slots_[i].listener->Addr();
  }
  st.error = slots_[i].error;
  return st;
}

bool Server::AnyRunning() const {
  base::MutexLock l(mu_);
  for (const Slot& s : slots_) {
    if (s.listener) return true;
  }
  return false;
}

int64_t Server::Sessions(std::size_t i) const {
  std::shared_ptr<Listener> l;
  {
    base::MutexLock lock(mu_);
    if (i >= slots_.size() || !slots_[i].listener) return 0;
    l = slots_[i].listener;
  }
  return l->Sessions();
}

std::vector<session::Info> Server::SessionList() const {
  std::vector<session::Info> all;
  std::vector<Slot> slots = Slots();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].listener) continue;
    for (session::Info& info : slots[i].listener->SessionList()) {
      info.Server = static_cast<int>(i);
      all.push_back(std::move(info));
    }
  }
  return all;
}

bool Server::Disconnect(const std::string& id) {
  if (id.empty()) return false;
  for (const Slot& slot : Slots()) {
    if (!slot.listener) continue;
    for (const session::Info& info : slot.listener->SessionList()) {
      if (info.ID != id) continue;
      log_.Info("disconnect_forced", {{"proto", info.Protocol},
                                      {"remote", info.Remote},
                                      {"user", info.User},
                                      {"id", info.ID}});
      return slot.listener->Disconnect(id);
    }
  }
  return false;
}

}  // namespace varuzozor::server
