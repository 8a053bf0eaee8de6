// Cost of the administration model with a large installation: a configuration
// change that changes nothing, the configuration view, the audit trail's
// chain check and one audited change, and an API-token lookup.
//
//   admin_bench [accounts] [audit entries] [tokens]
//
// Defaults: 1000 accounts, 100000 audit entries, 1000 tokens. Prints the
// median (and the slowest) of repeated runs. Works in a temporary folder.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "audit/diff.h"
#include "base/password.h"
#include "core/manager.h"
#include "server/fake_listener.h"

namespace {

using namespace varuzozor;
using Clock = std::chrono::steady_clock;

struct Timing {
  double median_us = 0;
  double max_us = 0;
  double cpu_median_us = 0;  // this thread's processor time: what a loaded machine doesn't inflate
};

double CpuMicros() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

Timing Time(int runs, const std::function<void()>& f) {
  std::vector<double> us, cpu;
  for (int i = 0; i < runs; ++i) {
    double c0 = CpuMicros();
    auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    cpu.push_back(CpuMicros() - c0);
  }
  std::sort(us.begin(), us.end());
  std::sort(cpu.begin(), cpu.end());
  return {us[us.size() / 2], us.back(), cpu[cpu.size() / 2]};
}

void Print(const char* what, Timing t, const char* target) {
  std::printf("%-44s median %9.1f us  max %9.1f us  cpu %9.1f us  (target %s)\n", what, t.median_us,
              t.max_us, t.cpu_median_us, target);
}

config::Config Installation(const std::string& dir, int accounts) {
  config::Config c;
  c.root = dir + "/files";
  c.data_dir = dir + "/data";
  std::filesystem::create_directories(c.root);
  config::ServerConfig s;
  s.protocol = "sftp";
  s.bind = "127.0.0.1";
  s.port = 2222;
  c.servers = {s};
  std::string hash = *base::BcryptHash("pw", 4);
  for (int i = 0; i < accounts; ++i) {
    config::UserConfig u;
    u.username = "user" + std::to_string(i);
    u.password_hash = hash;
    u.home = "homes/" + u.username;
    u.permissions = {"read", "write", "list"};
    c.users.push_back(std::move(u));
  }
  config::AdminConfig a;
  a.bind = "127.0.0.1";
  a.port = 8080;
  a.password_hash = hash;
  c.admin = a;
  c.hooks = {{"https://hooks.example/a", {"upload"}, "secret", false, false, ""}};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int accounts = argc > 1 ? std::atoi(argv[1]) : 1000;
  int entries = argc > 2 ? std::atoi(argv[2]) : 100000;
  int tokens = argc > 3 ? std::atoi(argv[3]) : 1000;
  char tmpl[] = "/tmp/admin_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/tarnwick.json";

  config::Config cfg = Installation(dir, accounts);
  if (base::Status s = cfg.Save(path); !s.ok()) {
    std::fprintf(stderr, "save: %s\n", s.message().c_str());
    return 1;
  }
  server::fake::FakeFactory fakes;
  core::ManagerOptions options;
  options.build = fakes.Builder();
  auto m = core::Manager::New(path, *config::Load(path), base::Logger(), std::move(options));
  if (base::Status s = m->Start(); !s.ok()) {
    std::fprintf(stderr, "start: %s\n", s.message().c_str());
    return 1;
  }
  std::printf("%d accounts, %d audit entries, %d tokens; servers running (fake listeners)\n",
              accounts, entries, tokens);

  // 1. A change that changes nothing: validated, saved (with fsync), no restart.
  config::Config view = m->View();
  Print("ApplyIf, unchanged configuration",
        Time(30,
             [&] {
               core::ApplyReport r;
               base::Status s = m->ApplyIf(view, {}, &r);
               if (!s.ok() || r.restarted) {
                 std::fprintf(stderr, "ApplyIf: %s (restarted %d)\n", s.message().c_str(),
                              r.restarted);
                 std::abort();
               }
             }),
        "< 50 ms");
  Print("View", Time(200, [&] { (void)m->View(); }), "< 5 ms");

  // 2. The audit trail: a chain of `entries` written in one go, then checked.
  std::string trail_path = dir + "/audit.jsonl";
  {
    std::ofstream out(trail_path);
    std::string prev;
    for (int i = 1; i <= entries; ++i) {
      audit::Entry e;
      e.Seq = static_cast<uint64_t>(i);
      e.Time = base::SysTime(std::chrono::milliseconds(1765900000000LL + i));
      e.Actor = "alice (operator)";
      e.Remote = "192.0.2.10";
      e.Action = "config_saved";
      e.Changes = {{"security.max_connections", "200", "300"}};
      e.Prev = prev;
      e.Hash = audit::HashOf(e);
      prev = e.Hash;
      out << audit::CanonicalJson(e) << "\n";
    }
  }
  auto log = audit::Log::Open(trail_path);
  if (!log.ok()) return 1;
  Print("audit Verify of the whole trail",
        Time(3,
             [&] {
               auto r = (*log)->Verify();
               if (!r.ok() || !r->OK || r->Entries != entries) std::abort();
             }),
        "< 1 s");

  // 3. One audited change: the differences of two views, then one append
  // (forced to disk). The fsync alone is measured beside it.
  config::Config before = m->View();
  config::Config after = before;
  after.security->max_connections = 300;
  after.users[accounts / 2].permissions.push_back("delete");
  Print("Diff of two views",
        Time(30,
             [&] {
               if (audit::Diff(before, after).size() != 2) std::abort();
             }),
        "-");
  std::vector<audit::Change> changes = audit::Diff(before, after);
  Print("audit Append (one entry, fdatasync included)",
        Time(50,
             [&] {
               audit::Entry e;
               e.Actor = "alice (operator)";
               e.Action = "config_saved";
               e.Changes = changes;
               if (!(*log)->Append(e).ok()) std::abort();
             }),
        "< 2 ms + one fsync");
  {
    int fd = ::open((dir + "/sync-probe").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    Print("fdatasync alone (one line appended)",
          Time(50,
               [&] {
                 if (::write(fd, "x\n", 2) != 2 || ::fdatasync(fd) != 0) std::abort();
               }),
          "-");
    ::close(fd);
  }

  // 4. Token lookup among `tokens` stored tokens (more than validation
  // allows; the index does not care).
  m.reset();
  cfg = *config::Load(path);
  std::string last_token;
  for (int i = 0; i < tokens; ++i) {
    auto t = core::NewToken("token " + std::to_string(i), "read");
    cfg.tokens.push_back(t->stored);
    last_token = t->token;
  }
  if (!cfg.Save(path).ok()) std::abort();  // the file check takes tokens from the file
  m = core::Manager::New(path, cfg, base::Logger());
  if (!m->LookupToken(last_token)) std::abort();
  {
    constexpr int kCalls = 200000;
    double c0 = CpuMicros();
    auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      if (!m->LookupToken(last_token)) std::abort();
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kCalls;
    double cpu = (CpuMicros() - c0) / kCalls;
    std::printf("%-44s mean   %9.2f us                  cpu %9.2f us  (target < 5 us)\n",
                "LookupToken (the last of them)", us, cpu);
  }
  m.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
