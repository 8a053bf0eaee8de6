// Central configuration, the Manager's side: the pull loop, applying the
// sections taken from a central installation through the same validation,
// atomic save, commit and audit as every other change, the state reported in Status,
// and the sections this installation serves when it is the central one.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "audit/diff.h"
#include "base/json.h"
#include "core/central_fetch.h"
#include "core/manager.h"

namespace varuzozor::core {

namespace {

constexpr int64_t kDefaultIntervalMinutes = 5;

bool CentralOn(const config::Config& run) { return run.central && !run.central->disabled; }

int64_t IntervalMinutes(const config::CentralConfig& c) {
  return c.interval_minutes > 0 ? c.interval_minutes : kDefaultIntervalMinutes;
}

std::string Tuning(const config::CentralConfig& c) {
  return c.url + "\n" + c.cert_sha256 + "\n" + c.ca_file + "\n" +
         std::to_string(IntervalMinutes(c));
}

std::string FormatTime(base::SysTime t) { return base::FormatRFC3339Nano(base::LocalTimestamp(t)); }

// The shared sections `names` of a configuration as JSON, by name; absent as null.
boost::json::object SectionsOf(const config::Config& cfg,
                               std::vector<std::string> names = config::CentralSections()) {
  auto all = base::ParseJson(config::Encode(cfg));
  std::sort(names.begin(), names.end());  // the exchange lists them in ascending order
  boost::json::object out;
  for (const std::string& name : names) {
    const boost::json::value* v = all.ok() ? all->as_object().if_contains(name) : nullptr;
    out[name] = v ? *v : boost::json::value(nullptr);
  }
  return out;
}

// Replaces the section `name` of `cfg` by the JSON value `v`, refusing keys
// the section does not have; null leaves it absent.
base::Status SetSection(config::Config& cfg, const std::string& name,
                        const boost::json::value& v) {
  boost::json::object one;
  one[name] = v;
  VZ_ASSIGN_OR_RETURN(config::Config got, config::Decode(base::ToJson(one)));
  if (name == "users") cfg.users = std::move(got.users);
  if (name == "security") cfg.security = std::move(got.security);
  if (name == "log") cfg.log = std::move(got.log);
  if (name == "hooks") cfg.hooks = std::move(got.hooks);
  if (name == "commands") cfg.commands = std::move(got.commands);
  if (name == "email") cfg.email = std::move(got.email);
  if (name == "ldap") cfg.ldap = std::move(got.ldap);
  return {};
}

// The sections of `copy` that go to a caller asking for `asked` (see
// CentralSections).
base::Result<boost::json::object> ServedSections(config::Config copy,
                                                 const std::vector<std::string>& asked) {
  const std::vector<std::string> served =
      copy.central ? copy.central->ServeSectionsOrDefault() : config::CentralSections();
  auto has = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  std::vector<std::string> names, refused;
  for (const std::string& name : asked) {
    if (!has(config::CentralSections(), name) || has(names, name)) continue;
    (has(served, name) ? names : refused).push_back(name);
  }
  if (!refused.empty()) {
    std::string list;
    for (const std::string& name : refused) list += (list.empty() ? "" : ", ") + base::Quote(name);
    return base::Error(kErrNotShared,
                       "this server does not share " +
                           std::string(refused.size() == 1 ? "the section " : "the sections ") +
                           list);
  }
  if (asked.empty()) names = served;
  // Hashing costs a bcrypt round per plain password: only when accounts go out.
  if (has(names, "users")) VZ_RETURN_IF_ERROR(HashPlain(copy));
  return SectionsOf(copy, std::move(names));
}

}  // namespace

boost::json::object ToJson(const CentralStatus& s) {
  boost::json::object o;
  o["url"] = s.URL;
  boost::json::array sections;
  for (const std::string& n : s.Sections) sections.emplace_back(n);
  o["sections"] = std::move(sections);
  o["interval_minutes"] = s.Interval;
  if (s.Synced) o["synced"] = FormatTime(*s.Synced);
  if (s.Changed) o["changed"] = FormatTime(*s.Changed);
  if (!s.Error.empty()) o["error"] = s.Error;
  return o;
}

void Manager::CentralConfigure() {
  bool on = CentralOn(run_);
  bool wanted = on && wanted_ && !closed_;
  std::string tuning = wanted ? Tuning(*run_.central) : std::string();
  if (central_.loop.joinable() && (!wanted || tuning != central_.tuning)) {
    central_.loop.request_stop();  // also ends a fetch under way
    retired_.push_back(std::move(central_.loop));
    central_.loop = std::jthread();
    central_.tuning.clear();
  }
  if (wanted && !central_.loop.joinable()) {
    central_.tuning = tuning;
    auto period = std::chrono::minutes(IntervalMinutes(*run_.central));
    central_.loop = std::jthread(
        [this, period](std::stop_token stop) { CentralLoop(std::move(stop), period); });
  }
  if (!on) {
    // Stopped servers keep the last results visible; switching central
    // configuration off forgets them.
    central_.synced.reset();
    central_.changed.reset();
    central_.err.clear();
  }
}

void Manager::CentralLoop(std::stop_token stop, std::chrono::minutes period) {
  std::mutex m;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    CentralSync(stop);
    std::unique_lock<std::mutex> l(m);
    wake.wait_for(l, stop, period, [] { return false; });
  }
}

void Manager::CentralSync(std::stop_token stop) {
  config::CentralConfig settings;
  {
    RunLock l(this);
    // Inside a failover cluster only the node that holds the lease pulls.
    if (closed_ || !CentralOn(run_) || (ClusterOn() && !cstate_.held)) return;
    settings = *run_.central;
  }
  auto fetched = FetchCentral(settings, stop);
  if (stop.stop_requested()) return;
  Notes notes;
  std::optional<audit::Entry> entry;
  base::Status outcome = fetched.status();
  if (fetched.ok()) {
    base::MutexLock w(write_mu_);
    if (stop.stop_requested()) return;
    outcome = ApplyCentral(*fetched, notes, entry);
  }
  {
    // Threads this retires (the pull loop itself among them) are joined by
    // the next caller without mu_, never on this thread.
    RunLock l(this);
    (void)PutIntoEffect(notes);  // a failure to start is logged and kept for Status
    if (entry) central_.changed = Now();
    if (stop.stop_requested() || closed_ || !CentralOn(run_)) {
      // Ended meanwhile: what was committed is recorded, the outcome is not.
    } else if (!outcome.ok()) {
      if (outcome.message() != central_.err) {
        log_.Error("central_failed", {{"error", outcome.message()}});
      }
      central_.err = outcome.message();
    } else {
      bool recovered = !central_.err.empty();
      central_.err.clear();
      central_.synced = Now();
      if (recovered) log_.Info("central_recovered");
    }
  }
  if (entry) Audit(std::move(*entry));
}

base::Status Manager::ApplyCentral(const boost::json::object& sections, Notes& notes,
                                   std::optional<audit::Entry>& entry) {
  // A hand edit of the file (or another node's change of the shared file) is
  // taken first, so that saving the copy below does not undo it.
  CatchUp(notes);
  const config::Config& run = Current().run;
  if (!CentralOn(run)) return {};
  const std::vector<std::string> names = run.central->SectionsOrDefault();
  const std::string url = run.central->url;
  const config::Config& cur = Current().cfg;
  config::Config next = cur;
  for (const std::string& name : names) {
    const boost::json::value* v = sections.if_contains(name);
    if (v == nullptr) {
      return base::Error("the central server did not send " + base::Quote(name) +
                         ": is it an older version?");
    }
    if (base::Status s = SetSection(next, name, *v); !s.ok()) {
      return base::Error(name + ": " + s.message());
    }
  }
  VZ_RETURN_IF_ERROR(HashPlain(next));
  if (base::Status s = next.Validate(); !s.ok()) {
    return base::Error("the central settings are not valid here, so they were not taken: " +
                       s.message());
  }
  if (config::Encode(next) == config::Encode(cur)) return {};  // nothing changed
  VZ_RETURN_IF_ERROR(SaveLocked(next));

  boost::json::object before, after;
  boost::json::object old_all = SectionsOf(cur), new_all = SectionsOf(next);
  for (const std::string& name : names) {
    before[name] = old_all[name];
    after[name] = new_all[name];
  }
  std::vector<audit::Change> changes =
      audit::Diff(audit::RoundTrip(boost::json::value(before)),
                  audit::RoundTrip(boost::json::value(after)));

  // The running side takes it after the commit, as it does every change.
  Commit(std::move(next));
  std::string applied;
  for (const std::string& name : names) applied += (applied.empty() ? "" : ",") + name;
  notes.push_back({"central_applied", "sections", applied});
  entry.emplace();
  entry->Actor = "central sync";
  entry->Action = "central_applied";
  entry->Target = url;
  entry->Changes = std::move(changes);
  return {};
}

std::optional<CentralStatus> Manager::CentralStatusLocked() const {
  if (!CentralOn(run_)) return std::nullopt;
  const config::CentralConfig& c = *run_.central;
  CentralStatus s;
  s.URL = c.url;
  s.Sections = c.SectionsOrDefault();
  s.Interval = IntervalMinutes(c);
  s.Synced = central_.synced;
  s.Changed = central_.changed;
  s.Error = central_.err;
  return s;
}

base::Status Manager::SyncCentral() {
  {
    RunLock l(this);
    if (!CentralOn(run_)) {
      return base::Error("this server does not take settings from a central server");
    }
  }
  CentralSync({});
  std::vector<std::jthread> retired;
  base::Status result;
  {
    RunLock l(this);
    if (!central_.err.empty()) result = base::Error(central_.err);
    retired.swap(retired_);
  }
  return result;  // threads stopped by the pull join here, without mu_
}

base::Result<boost::json::object> Manager::CentralSections(const std::vector<std::string>& asked) {
  Notes notes;
  base::Result<boost::json::object> out = base::Error("unset");
  {
    base::MutexLock w(write_mu_);
    CatchUp(notes);
    out = ServedSections(Current().cfg, asked);
  }
  (void)Effect(notes);  // a hand edit the file check took in
  return out;
}

}  // namespace varuzozor::core
