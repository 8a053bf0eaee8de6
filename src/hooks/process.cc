#include "hooks/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

extern char** environ;

namespace varuzozor::hooks::internal {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool MakePipe(Fd& r, Fd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  r.Reset(p[0]);
  w.Reset(p[1]);
  return true;
}

std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::set<std::string> names;
  for (const std::string& e : extra) names.insert(e.substr(0, e.find('=')));
  std::vector<std::string> out;
  for (char** p = environ; p && *p; ++p) {
    std::string_view e(*p);
    if (names.count(std::string(e.substr(0, e.find('='))))) continue;
    out.emplace_back(e);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

int MillisUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left + 1, 0, 60000));
}

}  // namespace

ProgramOutcome RunProgram(const ProgramPlan& plan) {
  ProgramOutcome out;
  auto start = Clock::now();
  Fd in_r, in_w, out_r, out_w;
  if (!MakePipe(in_r, in_w) || !MakePipe(out_r, out_w)) {
    out.start_error = base::ErrnoError("making pipes", errno);
    return out;
  }

  std::vector<std::string> argv_s;
  argv_s.push_back(plan.path);
  argv_s.insert(argv_s.end(), plan.args.begin(), plan.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = Environment(plan.env);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 2);
  // Nothing of ours beyond the three standard streams reaches the program,
  // also descriptors that other threads open without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int err = posix_spawn(&pid, plan.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  in_r.Close();
  out_w.Close();
  if (err != 0) {
    out.start_error = base::ErrnoError("starting " + plan.path, err);
    out.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return out;
  }

  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  if (!plan.with_stdin || plan.stdin_data.empty()) in_w.Close();

  auto deadline = start + plan.limit;
  std::optional<Clock::time_point> drain_until;
  bool reaped = false;
  bool killed = false;
  int status = 0;
  char buf[16384];
  auto kill_group = [&] {
    if (!killed) ::kill(-pid, SIGKILL);
    killed = true;
  };

  for (;;) {
    if (reaped && out_r.get() < 0) break;
    auto now = Clock::now();
    if (!reaped && now >= deadline && !killed) {
      out.timed_out = true;
      kill_group();
    }
    if (reaped && drain_until && now >= *drain_until) {
      out.abandoned = true;
      break;
    }
    pollfd fds[4];
    int n = 0;
    int i_out = -1, i_in = -1, i_pid = -1, i_stop = -1;
    if (out_r.get() >= 0) fds[i_out = n++] = {out_r.get(), POLLIN, 0};
    if (in_w.get() >= 0) fds[i_in = n++] = {in_w.get(), POLLOUT, 0};
    if (!reaped && pidfd.get() >= 0) fds[i_pid = n++] = {pidfd.get(), POLLIN, 0};
    if (!reaped && !killed && plan.stop_fd >= 0) fds[i_stop = n++] = {plan.stop_fd, POLLIN, 0};
    int wait_ms = 100;  // without a pidfd, waitpid is asked this often
    if (!reaped && !killed)
      wait_ms = std::min(MillisUntil(deadline), pidfd.get() >= 0 ? 60000 : 100);
    if (reaped && drain_until) wait_ms = MillisUntil(*drain_until);
    if (killed && !reaped && pidfd.get() < 0) wait_ms = 20;
    int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (i_stop >= 0 && (fds[i_stop].revents & POLLIN)) {
      out.stopped = true;
      kill_group();
    }
    if (i_out >= 0 && (fds[i_out].revents & (POLLIN | POLLHUP | POLLERR))) {
      for (;;) {
        ssize_t got = ::read(out_r.get(), buf, sizeof buf);
        if (got > 0) {
          std::size_t keep = std::min<std::size_t>(
              static_cast<std::size_t>(got),
              plan.capture_max - std::min(plan.capture_max, out.output.size()));
          out.output.append(buf, keep);
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) out_r.Close();
        break;
      }
    }
    if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put =
          ::write(in_w.get(), plan.stdin_data.data() + written, plan.stdin_data.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == plan.stdin_data.size()) {
        in_w.Close();
      }
    }
    if (!reaped && (pidfd.get() < 0 || (i_pid >= 0 && (fds[i_pid].revents & POLLIN)))) {
      pid_t w = ::waitpid(pid, &status, pidfd.get() >= 0 ? 0 : WNOHANG);
      if (w == pid || (w < 0 && errno == ECHILD)) {
        reaped = true;
        in_w.Close();
        drain_until = Clock::now() + plan.drain;
        // Whatever the program left running in its group goes with it.
        if (killed) ::kill(-pid, SIGKILL);
      }
    }
  }
  if (!reaped) {  // only when poll itself failed
    kill_group();
    ::waitpid(pid, &status, 0);
  }
  out.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (WIFEXITED(status)) {
    out.exited = true;
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace varuzozor::hooks::internal
