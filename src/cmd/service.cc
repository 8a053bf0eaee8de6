// service: installs the program as a systemd unit and controls it through
// systemctl. Every call of systemctl gets its arguments as a vector; no shell
// sees a service name or a path.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/json.h"
#include "cmd/commands.h"
#include "cmd/flags.h"
#include "cmd/service_unit.h"
#include "config/config.h"

extern char** environ;

namespace varuzozor::cmd {

using base::Error;

namespace {

constexpr std::size_t kMaxSystemctlOutput = 64 * 1024;
constexpr const char* kDefaultName = "tarnwick";
constexpr const char* kSystemUnitFolder = "/etc/systemd/system";

struct ServiceFlags {
  std::string config;
  std::string name = kDefaultName;
  bool user = false;
  std::string as;
  std::string node;
};

std::string ServiceUsage() {
  return "Usage:\n"
         "  tarnwickd service install   [-config file] [-name name] [-user] [-as account]\n"
         "  tarnwickd service uninstall [-name name] [-user]\n"
         "  tarnwickd service start     [-name name] [-user]\n"
         "  tarnwickd service stop      [-name name] [-user]\n"
         "  tarnwickd service restart   [-name name] [-user]\n"
         "  tarnwickd service status    [-name name] [-user]\n"
         "\n"
         "Without -user the service belongs to the system and starts when the machine\n"
         "boots; installing and controlling it needs administrator rights.\n"
         "With -user (macOS and Linux) it belongs to your account and starts when you\n"
         "sign in.\n";
}

// Where the unit lives, and everything systemctl needs to find it.
struct Place {
  bool user = false;
  std::string name;
  std::string folder;
  std::string Unit() const { return name + ".service"; }
  std::string Path() const { return folder + "/" + Unit(); }
};

base::Result<std::string> UserUnitFolder() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    if (x[0] != '/') return Error("path in $XDG_CONFIG_HOME is relative");
    return std::string(x) + "/systemd/user";
  }
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    return std::string(h) + "/.config/systemd/user";
  }
  return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

// Units of these folders belong to the system or its packages; a name that
// one of them uses is not ours to shadow.
std::vector<std::string> OtherUnitFolders(bool user) {
  if (user) {
    return {"/etc/systemd/user", "/run/systemd/user", "/usr/local/lib/systemd/user",
            "/usr/lib/systemd/user", "/lib/systemd/user"};
  }
  return {"/run/systemd/system", "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
          "/lib/systemd/system"};
}

bool SystemdRunning() { return sd_booted() > 0; }

base::Status NoSystemd() {
  return Error(
      "systemd is not running on this computer (it is not the init process), so services "
      "can't be started, stopped or queried here");
}

struct Ran {
  int code = 0;
  std::string out;
  std::string err;
};

// Reads both pipes to their end, keeping at most kMaxSystemctlOutput bytes
// of each; both at once, so a child that fills one pipe never waits on us.
void Drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* into[2] = {&out, &err};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::size_t room = kMaxSystemctlOutput - std::min(into[i]->size(), kMaxSystemctlOutput);
      into[i]->append(buf, std::min(static_cast<std::size_t>(n), room));
    }
  }
}

// Runs systemctl with `args` (after "--user" for a user unit).
base::Result<Ran> Systemctl(const Place& place, std::vector<std::string> args) {
  std::vector<std::string> argv = {"systemctl"};
  if (place.user) argv.push_back("--user");
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return base::ErrnoError("pipe", errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return base::ErrnoError("pipe", e);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (rc == ENOENT)
      return Error("systemctl not found: systemd is not installed on this computer");
    return base::ErrnoError("starting systemctl", rc);
  }
  Ran ran;
  Drain(out_pipe[0], err_pipe[0], ran.out, ran.err);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::ErrnoError("waiting for systemctl", errno);
  }
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto trim = [](std::string& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  };
  trim(ran.out);
  trim(ran.err);
  return ran;
}

// Wraps a failure of the service manager; a system service needs root.
base::Status ManagerError(const Place& place, base::Status err) {
  if (place.user || ::geteuid() == 0) return err;
  return base::WrapAs(err, err.message() +
                               "\n(a system service needs administrator rights: run the command "
                               "as root, for example with sudo)");
}

// Runs systemctl and fails unless it succeeds.
base::Status Control(const Place& place, std::vector<std::string> args) {
  std::string what = "systemctl " + std::string(place.user ? "--user " : "");
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) what += ' ';
    what += args[i];
  }
  auto ran = Systemctl(place, std::move(args));
  if (!ran.ok()) return ManagerError(place, ran.status());
  if (ran->code == 0) return {};
  std::string why = !ran->err.empty() ? ran->err : "exit status " + std::to_string(ran->code);
  return ManagerError(place, Error(what + ": " + why));
}

base::Status MakeFolders(const std::string& dir) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::ErrnoError("mkdir " + prefix, errno);
    }
  }
  return {};
}

// Whether the unit file at the place was written by install.
bool IsOurs(const Place& place) {
  auto text = base::ReadFileLimited(place.Path(), 1 << 20);
  return text.ok() && text->compare(0, kUnitMarker.size(), kUnitMarker) == 0;
}

base::Result<std::string> OwnExecutable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::ErrnoError("finding this program (/proc/self/exe)", errno);
  if (static_cast<std::size_t>(n) == buf.size()) return Error("this program's path is too long");
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// The command line that repeats `verb` for the same service.
std::string Hint(const std::string& verb, const ServiceFlags& f) {
  std::string hint = "tarnwickd service " + verb;
  if (f.name != kDefaultName) hint += " -name " + f.name;
  if (f.user) hint += " -user";
  return hint;
}

base::Status Install(const ServiceFlags& f, const Place& place, Io io) {
  auto path = base::AbsolutePath(f.config);
  if (!path.ok()) return path.status();
  // A configuration that doesn't load is never installed.
  auto cfg = config::Load(*path);
  if (!cfg.ok()) return cfg.status();
  UnitPlan plan;
  plan.name = f.name;
  plan.user = f.user;
  plan.config = *path;
  plan.node = f.node;
  plan.account = f.as;
  auto exe = OwnExecutable();
  if (!exe.ok()) return exe.status();
  plan.exe = *exe;
  if (base::Status err = DescribeConfig(*cfg, *path, plan); !err.ok()) return err;
  auto text = BuildUnit(plan);
  if (!text.ok()) return text.status();
  if (!f.as.empty() && ::getpwnam(f.as.c_str()) == nullptr) {
    return Error("-as: there is no account " + base::Quote(f.as) + " on this computer");
  }
  for (const std::string& folder : OtherUnitFolders(place.user)) {
    std::string other = folder + "/" + place.Unit();
    if (base::PathExists(other)) {
      return Error("a service named " + base::Quote(place.name) + " exists already (" + other +
                   "); choose another -name");
    }
  }

  if (base::Status err = MakeFolders(place.folder); !err.ok()) return ManagerError(place, err);
  base::AtomicWriteOptions options;
  options.mode = 0644;
  options.keep_attributes = false;
  options.no_replace = true;
  if (base::Status err = base::WriteFileAtomic(place.Path(), *text, options); !err.ok()) {
    if (base::ErrnoOf(err) == EEXIST) {
      if (!IsOurs(place)) {
        return Error("a service named " + base::Quote(place.name) + " exists already (" +
                     place.Path() + "); choose another -name");
      }
      return Error("the service " + base::Quote(place.name) + " is installed already (" +
                   place.Path() + "); to replace it, run " + Hint("uninstall", f) + " first");
    }
    return ManagerError(place, base::Wrap(err, "writing " + place.Path()));
  }
  // From here on a failure takes the unit away again: nothing is left half-way.
  const bool running = SystemdRunning();
  auto undo = [&](base::Status err) {
    (void)Systemctl(place, {"disable", "--quiet", place.Unit()});
    ::unlink(place.Path().c_str());
    if (running) (void)Systemctl(place, {"daemon-reload"});
    return err;
  };
  if (running) {
    if (base::Status err = Control(place, {"daemon-reload"}); !err.ok()) return undo(err);
  }
  // enable works without a running systemd too: it only links the unit in.
  if (base::Status err = Control(place, {"enable", "--quiet", place.Unit()}); !err.ok()) {
    return undo(err);
  }
  io.out << "Installed the service " << base::Quote(place.name) << ". It starts "
         << (place.user ? "when you sign in" : "when the machine boots")
         << "; to start it now: " << Hint("start", f) << "\n";
  if (!running) {
    io.out << "systemd is not running on this computer now; the unit " << place.Path()
           << " takes effect where it does.\n";
  }
  // The sandbox lets the service write only into folders that exist when it
  // starts, and a service of another account reads the file with its rights.
  for (const std::string& folder : plan.writable) {
    if (!base::IsDirectory(folder)) {
      io.out << "Note: " << folder << " does not exist yet; create it before the service starts.\n";
    }
  }
  if (const passwd* pw = f.as.empty() ? nullptr : ::getpwnam(f.as.c_str())) {
    struct stat st {};
    if (::stat(plan.config.c_str(), &st) == 0 && st.st_uid != pw->pw_uid) {
      io.out << "Note: the account " << base::Quote(f.as) << " must be able to read " << plan.config
             << " and write its folders.\n";
    }
  }
  return {};
}

base::Status Uninstall(const Place& place, Io io) {
  auto text = base::ReadFileLimited(place.Path(), 1 << 20);
  if (!text.ok()) {
    if (base::ErrnoOf(text.status()) == ENOENT) {
      return Error("the service " + base::Quote(place.name) + " is not installed");
    }
    return ManagerError(place, text.status());
  }
  if (text->compare(0, kUnitMarker.size(), kUnitMarker) != 0) {
    return Error(place.Path() + " was not written by tarnwickd service install; it is left alone");
  }
  const bool running = SystemdRunning();
  if (running) (void)Systemctl(place, {"stop", place.Unit()});
  if (base::Status err = Control(place, {"disable", "--quiet", place.Unit()}); !err.ok()) {
    return err;
  }
  if (::unlink(place.Path().c_str()) != 0) {
    return ManagerError(place, base::ErrnoError("removing " + place.Path(), errno));
  }
  if (running) {
    if (base::Status err = Control(place, {"daemon-reload"}); !err.ok()) return err;
  }
  io.out << "Removed the service " << base::Quote(place.name)
         << ". The configuration and the shared files were left alone.\n";
  return {};
}

base::Status ShowStatus(const Place& place, Io io) {
  const std::string q = base::Quote(place.name);
  if (!base::PathExists(place.Path())) {
    io.out << "The service " << q << " is not installed.\n";
    return {};
  }
  if (!SystemdRunning()) return NoSystemd();
  // is-active answers on standard output and exits non-zero for anything
  // but "active"; only an empty answer is a failure.
  auto ran = Systemctl(place, {"is-active", place.Unit()});
  if (!ran.ok()) return ManagerError(place, ran.status());
  const std::string& state = ran->out;
  if (state.empty()) {
    std::string why = !ran->err.empty() ? ran->err : "exit status " + std::to_string(ran->code);
    return ManagerError(place, Error("systemctl is-active " + place.Unit() + ": " + why));
  }
  if (state == "active") {
    io.out << "The service " << q << " is running.\n";
  } else if (state == "inactive" || state == "failed") {
    io.out << "The service " << q << " is installed but not running.\n";
  } else {
    io.out << "The state of the service " << q << " is unknown.\n";
  }
  return {};
}

base::Status Act(const Place& place, const std::string& verb, const char* done, Io io) {
  if (!base::PathExists(place.Path())) {
    return Error("the service " + base::Quote(place.name) + " is not installed");
  }
  if (!SystemdRunning()) return NoSystemd();
  if (base::Status err = Control(place, {verb, place.Unit()}); !err.ok()) return err;
  io.out << done << " the service " << base::Quote(place.name) << ".\n";
  return {};
}

}  // namespace

Outcome Service(const std::vector<std::string>& args, Io io) {
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    io.out << ServiceUsage();
    return {};
  }
  const std::string& sub = args[0];
  ServiceFlags f;
  f.config = config::DefaultFile();
  FlagSet fs("service " + sub);
  fs.String(&f.config, "config", "configuration file the service runs with (install)");
  fs.String(&f.name, "name", "service name; give each installed copy its own");
  fs.Bool(&f.user, "user", "a service of your own account instead of the system (macOS and Linux)");
  fs.String(&f.as, "as",
            "account a system service runs as, instead of root (install; macOS and Linux)");
  fs.String(&f.node, "node",
            "name of this computer in a failover cluster (install; default: its host name)");
  switch (fs.Parse({args.begin() + 1, args.end()}, io.out, io.err)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      return {};
    case FlagSet::Outcome::kError:
      return Outcome{{}, 2};
  }
  static const char* const kSubcommands[] = {"install", "uninstall", "start",
                                             "stop",    "restart",   "status"};
  if (std::find(std::begin(kSubcommands), std::end(kSubcommands), sub) == std::end(kSubcommands)) {
    return Outcome{Error("unknown service command " + base::Quote(sub) + "\n\n" + ServiceUsage()),
                   1};
  }
  if (!fs.Args().empty()) {
    return Outcome{Error("unexpected argument " + base::Quote(fs.Args()[0])), 1};
  }
  if (std::string p = ServiceNameProblem(f.name); !p.empty()) return Outcome{Error(p), 1};
  if (f.user && !f.as.empty()) {
    return Outcome{Error("-as is for a system service; a -user service runs as your own account"),
                   1};
  }
  if (!f.as.empty()) {
    if (std::string p = AccountNameProblem(f.as); !p.empty()) return Outcome{Error("-as: " + p), 1};
  }

  Place place{f.user, f.name, kSystemUnitFolder};
  if (f.user) {
    auto folder = UserUnitFolder();
    if (!folder.ok()) return Outcome{folder.status(), 1};
    place.folder = *folder;
  }
  base::Status err;
  if (sub == "install") {
    err = Install(f, place, io);
  } else if (sub == "uninstall") {
    err = Uninstall(place, io);
  } else if (sub == "start") {
    err = Act(place, "start", "Started", io);
  } else if (sub == "stop") {
    err = Act(place, "stop", "Stopped", io);
  } else if (sub == "restart") {
    err = Act(place, "restart", "Restarted", io);
  } else {
    err = ShowStatus(place, io);
  }
  return Outcome{err, err.ok() ? 0 : 1};
}

}  // namespace varuzozor::cmd
