#include "hooks/commands.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "hooks/process.h"
#include "hooks/text.h"
#include "logbuf/catalog.h"

namespace varuzozor::hooks {

namespace {

constexpr std::array<std::string_view, 12> kKeys = {"event",  "user",   "ip",       "remote",
                                                    "path",   "target", "protocol", "size",
                                                    "reason", "error",  "time",     "id"};
constexpr int64_t kDefaultTimeout = 30;
constexpr int64_t kMaxTimeout = 300;
constexpr std::size_t kCaptureMax = 4096;
constexpr std::size_t kOutputMax = 1024;

std::string NoNul(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  return s;
}

std::string AttrText(const logbuf::Entry& e, std::string_view key) {
  const logbuf::Value* v = e.attrs.Find(key);
  return v ? NoNul(v->ToString()) : std::string();
}

// "host:port" or "[v6]:port" gives the host; anything else stays whole.
std::string HostPart(const std::string& remote) {
  if (!remote.empty() && remote.front() == '[') {
    auto close = remote.find("]:");
    if (close != std::string::npos && close + 2 < remote.size()) return remote.substr(1, close - 1);
    return remote;
  }
  auto colon = remote.find(':');
  if (colon != std::string::npos && remote.find(':', colon + 1) == std::string::npos &&
      colon + 1 < remote.size()) {
    return remote.substr(0, colon);
  }
  return remote;
}

std::string_view TrimOutput(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

EventValues EventValuesOf(const logbuf::Entry& e) {
  EventValues v;
  v["event"] = NoNul(e.event);
  v["user"] = AttrText(e, "user");
  v["remote"] = AttrText(e, "remote");
  v["ip"] = HostPart(v["remote"]);
  v["path"] = AttrText(e, "path");
  v["target"] = AttrText(e, "target");
  v["protocol"] = AttrText(e, "proto");
  v["size"] = AttrText(e, "bytes");
  v["reason"] = AttrText(e, "reason");
  v["error"] = AttrText(e, "error");
  auto secs = std::chrono::floor<std::chrono::seconds>(e.time.time);
  v["time"] = base::FormatRFC3339Nano(base::UtcTimestamp(secs));
  v["id"] = std::to_string(e.id);
  return v;
}

std::vector<std::string> ExpandArgs(const std::vector<std::string>& args,
                                    const EventValues& values) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& a : args) {
    // One pass from left to right: an inserted value is never read again, so
    // a file name that contains "{user}" stays that name.
    std::string arg;
    arg.reserve(a.size());
    std::size_t i = 0;
    while (i < a.size()) {
      std::size_t open = a.find('{', i);
      if (open == std::string::npos) break;
      arg.append(a, i, open - i);
      std::size_t close = a.find_first_of("{}", open + 1);
      if (close != std::string::npos && a[close] == '}') {
        auto it = values.find(std::string_view(a).substr(open + 1, close - open - 1));
        if (it != values.end()) {
          arg.append(it->second);
          i = close + 1;
          continue;
        }
      }
      arg.push_back('{');
      i = open + 1;
    }
    if (i < a.size()) arg.append(a, i, std::string::npos);
    out.push_back(std::move(arg));
  }
  return out;
}

std::vector<std::string> EnvOf(const EventValues& values) {
  std::vector<std::string> out;
  for (std::string_view key : kKeys) {
    std::string name = "QUELLANE_";
    for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto it = values.find(key);
    out.push_back(name + "=" + (it == values.end() ? std::string() : it->second));
  }
  return out;
}

std::string FormatSeconds(int64_t s) {
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h" + std::to_string(s / 60 % 60) + "m" +
         std::to_string(s % 60) + "s";
}

Runner::Runner(base::Logger log, RunnerOptions options)
    : log_(std::move(log)), options_(options), jobs_(options.queue) {
  for (int i = 0; i < options_.tasks; ++i) {
    busy_.fetch_add(1);
    tasks_.emplace_back([this] { RunTask(); });
  }
  reporter_ = std::thread([this] { Report(); });
}

Runner::~Runner() { Close(std::chrono::milliseconds(0)); }

void Runner::Configure(const std::vector<config::CommandConfig>& commands) {
  auto list = std::make_shared<std::vector<Command>>();
  for (const config::CommandConfig& c : commands) {
    if (c.disabled) continue;
    Command cmd;
    cmd.cfg = std::make_shared<const config::CommandConfig>(c);
    for (const std::string& e : c.events) cmd.events.insert(TrimSpace(e));
    list->push_back(std::move(cmd));
  }
  base::MutexLock l(cmds_mu_);
  cmds_ = std::move(list);
}

void Runner::Deliver(SharedEntry& entry) {
  const std::string& event = entry.entry().event;
  if (event.starts_with(logbuf::kCommandEventPrefix)) return;
  if (closed_.load(std::memory_order_relaxed)) return;
  std::shared_ptr<const std::vector<Command>> cmds;
  {
    base::MutexLock l(cmds_mu_);
    cmds = cmds_;
  }
  if (!cmds) return;
  for (const Command& c : *cmds) {
    if (c.events.find(event) == c.events.end()) continue;
    if (!jobs_.TryPush(Job{c.cfg, entry.Get()})) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      dropped_total_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void Runner::Deliver(const logbuf::Entry& entry) {
  SharedEntry shared(entry);
  Deliver(shared);
}

void Runner::RunTask() {
  // Writing an event to a program that has closed its input must not raise
  // SIGPIPE for the whole process.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  Job job;
  while (jobs_.Pop(&job) == BoundedQueue<Job>::Wait::kItem) {
    if (!stop_.Stopped()) RunJob(job);
    job = Job();
  }
  busy_.fetch_sub(1);
}

void Runner::RunJob(const Job& job) {
  const config::CommandConfig& cfg = *job.cfg;
  const logbuf::Entry& entry = *job.entry;
  int64_t limit =
      cfg.timeout_seconds > 0 ? std::min(cfg.timeout_seconds, kMaxTimeout) : kDefaultTimeout;
  EventValues values = EventValuesOf(entry);
  internal::ProgramPlan plan;
  plan.path = cfg.path;
  plan.args = ExpandArgs(cfg.args, values);
  plan.env = EnvOf(values);
  plan.with_stdin = cfg.stdin_event;
  if (cfg.stdin_event) plan.stdin_data = logbuf::ToJson(entry);
  plan.limit = std::chrono::seconds(limit);
  plan.stop_fd = stop_.fd();
  plan.capture_max = kCaptureMax;
  internal::ProgramOutcome run = internal::RunProgram(plan);

  std::string output(TrimOutput(
      FixUtf8(std::string_view(run.output).substr(0, std::min(run.output.size(), kOutputMax)))));
  int64_t exit_code = run.exited ? run.exit_code : -1;
  std::string error;
  if (!run.start_error.ok()) {
    error = run.start_error.message();
    exit_code = -1;
  } else if (run.timed_out) {
    error = "timed out after " + FormatSeconds(limit) + " and was killed";
    exit_code = -1;
  } else if (run.stopped) {
    error = "killed because the program is stopping";
    exit_code = -1;
  } else if (run.exited && run.exit_code != 0) {
    error = "exit status " + std::to_string(run.exit_code);
  } else if (!run.exited) {
    error = std::string("signal: ") + (run.signal ? strsignal(run.signal) : "unknown");
  } else if (run.abandoned) {
    error = "the program's output stayed open after it exited";
    exit_code = -1;
  }
  auto ms = static_cast<int64_t>(run.duration.count());
  std::vector<base::Attr> attrs = {
      {"name", cfg.name}, {"event", entry.event}, {"duration_ms", ms}, {"exit", exit_code}};
  if (error.empty()) {
    if (!output.empty()) attrs.push_back({"output", output});
    log_.Log(base::Level::kInfo, logbuf::kEventCommandDone, attrs);
  } else {
    attrs.push_back({"error", error});
    if (!output.empty()) attrs.push_back({"output", output});
    log_.Log(base::Level::kWarn, logbuf::kEventCommandFailed, attrs);
  }
}

void Runner::Report() {
  while (!stop_.SleepFor(options_.report_every)) {
    uint64_t n = dropped_.exchange(0);
    if (n > 0) {
      log_.Warn(logbuf::kEventCommandDropped, {{"count", n}, {"reason", "queue is full"}});
    }
  }
}

void Runner::Close(std::chrono::milliseconds limit) {
  base::MutexLock l(close_mu_);
  if (closed_.exchange(true)) return;
  jobs_.Close();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (busy_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop_.Stop();
  for (std::thread& t : tasks_) t.join();
  reporter_.join();
}

}  // namespace varuzozor::hooks
