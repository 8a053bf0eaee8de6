#include "server/server.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/json.h"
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

}  // namespace

Server::Server(base::Logger log, std::size_t slots) : log_(std::move(log)), errs_(slots) {
  slots_.resize(slots);
}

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

  auto users = auth::NewStore(cfg.users);
  if (!users.ok()) return users.status();
  // Names that are not configured accounts sign in against the directory.
  if (cfg.ldap && !cfg.ldap->disabled) (*users)->SetDirectory(ldapauth::New(*cfg.ldap, log));

  auto data_dir = cfg.DataPath();
  if (!data_dir.ok()) return base::Wrap(data_dir.status(), "data_dir");

  std::shared_ptr<Server> set(new Server(log, cfg.servers.size()));
  std::shared_ptr<const auth::Store> store = std::move(users).value();
  auto door = std::make_shared<const signin::Door>(signin::Door::Options{
      .root = cfg.root, .users = store, .guard = guard, .limits = limits, .storage = storage});
  for (std::size_t i = 0; i < cfg.servers.size(); ++i) {
    const config::ServerConfig& entry = cfg.servers[i];
    if (entry.disabled) continue;
    BuildArgs args{entry, cfg.root, *data_dir, guard, log, door};
    auto made = build(args);
    Status err = made.ok() ? (*made)->Listen() : made.status();
    if (!err.ok()) {
      // The set so far holds only listeners that never served; stopping it
      // closes them. This entry's server, if built, is closed with `made`.
      (void)set->Stop();
      return base::Wrap(err, entry.protocol + " server on " + entry.Addr());
    }
    set->slots_[i] = Slot{entry.protocol, std::move(made).value()};
    log.Info("listening",
             {{"proto", entry.protocol}, {"address", set->slots_[i].listener->Addr()}});
  }
  for (Slot& slot : set->slots_) {
    if (!slot.listener) continue;
    Listener* l = slot.listener.get();
    ErrorQueue* errs = &set->errs_;
    std::string protocol = slot.protocol;
    set->serving_.emplace_back([l, errs, protocol] {
      Status s = l->Serve();
      if (!s.ok()) errs->Offer(base::Wrap(s, protocol + " server"));
    });
  }
  return set;
}

Status Server::Stop() {
  std::call_once(stop_once_, [this] { stop_err_ = StopOnce(); });
  return stop_err_;
}

Status Server::StopOnce() {
  std::vector<Status> errs;
  for (Slot& slot : slots_) {
    if (!slot.listener) continue;
    if (Status s = slot.listener->Stop(); !s.ok()) errs.push_back(s);
  }
  for (std::thread& t : serving_) t.join();
  return Join(errs);
}

std::string Server::Addr(std::size_t i) const {
  if (i >= slots_.size() || !slots_[i].listener) return "";
  return slots_[i].listener->Addr();
}

int64_t Server::Sessions(std::size_t i) const {
  if (i >= slots_.size() || !slots_[i].listener) return 0;
  return slots_[i].listener->Sessions();
}

std::vector<session::Info> Server::SessionList() const {
  std::vector<session::Info> all;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].listener) continue;
    for (session::Info& info : slots_[i].listener->SessionList()) {
      info.Server = static_cast<int>(i);
      all.push_back(std::move(info));
    }
  }
  return all;
}

bool Server::Disconnect(const std::string& id) {
  if (id.empty()) return false;
  for (Slot& slot : slots_) {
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
