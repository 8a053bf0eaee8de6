// Test doubles for the server set's seam: a fake file server that listens on
// nothing, and a log handler that records what was logged.
//
// Owns: FakeListener (driven through its shared FakeState, which outlives the
// listener so tests can look after the set is gone), FakeFactory (a Builder
// that makes fakes and keeps their states) and RecordingHandler.
// Uses: server, base. Thread safety: every member may be used from any thread.
#pragma once

#include <algorithm>
#include <functional>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "server/server.h"

namespace varuzozor::server::fake {

struct FakeState {
  std::string addr;  // the entry's configured address; the fake "listens" there

  bool stopped() const {
    std::lock_guard l(mu);
    return stopped_;
  }
  bool served() const {
    std::lock_guard l(mu);
    return served_;
  }
  int stop_calls() const {
    std::lock_guard l(mu);
    return stop_calls_;
  }
  std::vector<std::string> disconnected() const {
    std::lock_guard l(mu);
    return disconnected_;
  }
  void AddSession(std::string id, std::string remote, std::string user) {
    std::lock_guard l(mu);
    session::Info info;
    info.ID = std::move(id);
    info.Protocol = "sftp";
    info.Remote = std::move(remote);
    info.User = std::move(user);
    sessions_.push_back(info);
  }
  // Makes Serve return `error`, as a broken accept loop would.
  void Fail(base::Status error) {
    std::lock_guard l(mu);
    fail_ = std::move(error);
    failed_ = true;
    cv.notify_all();
  }
  void SetStopError(base::Status error) {
    std::lock_guard l(mu);
    stop_error_ = std::move(error);
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopped_ = false;
  bool served_ = false;
  bool failed_ = false;
  int stop_calls_ = 0;
  base::Status fail_;
  base::Status stop_error_;
  std::vector<std::string> disconnected_;
  std::vector<session::Info> sessions_;
};

class FakeListener final : public Listener {
 public:
  FakeListener(std::shared_ptr<FakeState> state, base::Status listen_error)
      : state_(std::move(state)), listen_error_(std::move(listen_error)) {}

  std::string Addr() const override {
    std::lock_guard l(state_->mu);
    return listening_ ? state_->addr : "";
  }
  bool Disconnect(const std::string& id) override {
    std::lock_guard l(state_->mu);
    state_->disconnected_.push_back(id);
    return std::any_of(state_->sessions_.begin(), state_->sessions_.end(),
                       [&](const session::Info& i) { return i.ID == id; });
  }
  base::Status Listen() override {
    std::lock_guard l(state_->mu);
    listening_ = listen_error_.ok();
    return listen_error_;
  }
  base::Status Serve() override {
    std::unique_lock l(state_->mu);
    state_->served_ = true;
    state_->cv.wait(l, [&] { return state_->stopped_ || state_->failed_; });
    return state_->stopped_ ? base::Status() : state_->fail_;
  }
  std::vector<session::Info> SessionList() const override {
    std::lock_guard l(state_->mu);
    return state_->sessions_;
  }
  int64_t Sessions() const override {
    std::lock_guard l(state_->mu);
    return static_cast<int64_t>(state_->sessions_.size());
  }
  base::Status Stop() override {
    std::lock_guard l(state_->mu);
    state_->stopped_ = true;
    state_->stop_calls_++;
    state_->cv.notify_all();
    return state_->stop_error_;
  }

 private:
  std::shared_ptr<FakeState> state_;
  base::Status listen_error_;
  bool listening_ = false;  // guarded by state_->mu
};

// Makes a FakeListener for every entry; Listen fails for the ports listed in
// `listen_error`.
class FakeFactory {
 public:
  server::Builder Builder() {
    return [this](const BuildArgs& args) -> base::Result<std::unique_ptr<Listener>> {
      auto state = std::make_shared<FakeState>();
      state->addr = args.entry.Addr();
      base::Status err;
      if (on_build) on_build(args);
      {
        std::lock_guard l(mu_);
        door = args.door;
        made_.push_back(state);
        if (auto it = listen_error.find(args.entry.port); it != listen_error.end())
          err = it->second;
      }
      return std::unique_ptr<Listener>(new FakeListener(state, err));
    };
  }
  // The states of every fake made so far, in order.
  std::vector<std::shared_ptr<FakeState>> made() const {
    std::lock_guard l(mu_);
    return made_;
  }
  std::shared_ptr<FakeState> last() const {
    std::lock_guard l(mu_);
    return made_.empty() ? nullptr : made_.back();
  }

  std::map<int64_t, base::Status> listen_error;  // set before Start or Apply
  // Runs as each server is built (before its Listen); set before Start.
  std::function<void(const BuildArgs&)> on_build;
  // The sign-in door the last built server was given.
  std::shared_ptr<const signin::Door> door;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeState>> made_;
};

// Keeps every record: level, event and the attributes as text, context first.
class RecordingHandler final : public base::Handler {
 public:
  struct Record {
    base::Level level;
    std::string event;
    std::vector<std::pair<std::string, std::string>> attrs;
  };

  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::Record& r) override {
    Record rec{r.level, std::string(r.event), context_};
    for (const auto& a : r.attrs) rec.attrs.emplace_back(std::string(a.key), a.value.ToString());
    std::lock_guard l(shared_->mu);
    shared_->records.push_back(std::move(rec));
  }
  std::shared_ptr<base::Handler> WithAttrs(std::span<const base::Attr> attrs) const override {
    auto h = std::make_shared<RecordingHandler>(*this);
    for (const auto& a : attrs) h->context_.emplace_back(std::string(a.key), a.value.ToString());
    return h;
  }

  // The records whose event is one of `names`, in order.
  std::vector<Record> Events(std::initializer_list<std::string> names) const {
    std::set<std::string> want(names);
    std::lock_guard l(shared_->mu);
    std::vector<Record> out;
    for (const Record& r : shared_->records) {
      if (want.count(r.event)) out.push_back(r);
    }
    return out;
  }
  // Every event name, in order.
  std::vector<std::string> Names() const {
    std::lock_guard l(shared_->mu);
    std::vector<std::string> out;
    for (const Record& r : shared_->records) out.push_back(r.event);
    return out;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<Record> records;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();  // shared with derived handlers
  std::vector<std::pair<std::string, std::string>> context_;
};

}  // namespace varuzozor::server::fake
