// run: builds the activity log, the Manager and the administration page,
// keeps them running in the foreground or under systemd, and stops
// them in order on SIGINT, SIGTERM or SIGHUP.
#include "cmd/run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <thread>

#include <openssl/ssl.h>

#include <arpa/inet.h>

#include "admin/admin.h"
#include "base/file.h"
#include "base/log.h"
#include "cmd/flags.h"
#include "config/config.h"
#include "core/manager.h"
#include "keys/keys.h"
#include "logbuf/buffer.h"
#include "logbuf/catalog.h"
#include "logbuf/console.h"

namespace varuzozor::cmd {

namespace {

constexpr int kBufferCapacity = 5000;

// One run of the program, from Start to Stop; the service wrapper calls them
// one after the other, never at once.
class Program {
 public:
  Program(std::string path, std::string node, std::shared_ptr<base::Handler> console, Io io)
      : path_(std::move(path)), node_(std::move(node)), console_(std::move(console)), io_(io) {}

  base::Status Start() {
    logs_ = logbuf::New(kBufferCapacity);
    log_ = base::Logger(logs_->Handler(console_));
    auto cfg = config::Load(path_);
    if (!cfg.ok()) return cfg.status();
    WarnAboutExposedFiles(*cfg);
    std::optional<config::AdminConfig> admin = cfg->admin;
    auto data_dir = cfg->DataPath();
    mgr_ = core::Manager::New(path_, std::move(cfg).value(), log_);
    mgr_->SetNode(node_);
    mgr_->KeepLogs(logs_);
    base::Status started = mgr_->Start();
    if (admin) {
      // With the page, a failed start is shown and mended there.
      if (base::Status err = StartAdmin(*admin, data_dir); !err.ok()) {
        (void)mgr_->Stop();
        mgr_->Close();
        (void)logs_->Close();
        return base::Error("administration page on " + admin->Addr() + ": " + err.message());
      }
      return {};
    }
    if (!started.ok()) {
      // Nothing listens; close what was opened before the process ends.
      mgr_->Close();
      (void)logs_->Close();
      return started;
    }
    // Without an administration page nobody could see or restart a failed
    // server, so a failure ends the process and the service manager sees it.
    watcher_ = std::jthread([this](std::stop_token stop) { WatchFailures(std::move(stop)); });
    return {};
  }

  base::Status Stop() {
    log_.Info("stopping");
    // The watcher must not end the process while it stops on purpose.
    watcher_.request_stop();
    if (watcher_.joinable()) watcher_.join();
    base::Status admin_err;
    if (adm_) {
      admin_err = adm_->Stop();
      if (serving_.joinable()) serving_.join();
    }
    base::Status err = mgr_->Stop();
    mgr_->Close();
    (void)logs_->Close();
    if (!admin_err.ok() && !err.ok()) {
      return base::Error(admin_err.message() + "\n" + err.message());
    }
    return admin_err.ok() ? err : admin_err;
  }

 private:
  // The page is plain HTTP on a loopback address and HTTPS everywhere else,
  // with the self-signed certificate the data folder keeps for FTPS.
  base::Status StartAdmin(const config::AdminConfig& admin,
                          const base::Result<std::string>& data_dir) {
    std::shared_ptr<ssl_ctx_st> tls;
    if (!IsLoopback(admin.bind)) {
      if (!data_dir.ok()) return data_dir.status();
      auto cert = keys::Certificate(*data_dir, "", "");
      if (!cert.ok()) return base::Error("certificate: " + cert.status().message());
      tls.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
      if (!tls) return base::Error("certificate: could not make a TLS context");
      SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
      SSL_CTX_set_options(tls.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
      if (base::Status s = cert->UseIn(tls.get()); !s.ok()) {
        return base::Error("certificate: " + s.message());
      }
    }
    admin::Options opts;
    opts.Config = admin;
    opts.Manager = mgr_.get();
    opts.Logs = logs_;
    opts.TLS = std::move(tls);
    opts.Log = log_;
    VZ_ASSIGN_OR_RETURN(adm_, admin::Server::New(std::move(opts)));
    if (base::Status s = adm_->Listen(); !s.ok()) {
      adm_.reset();
      return s;
    }
    serving_ = std::thread([this] {
      if (base::Status s = adm_->Serve(); !s.ok()) {
        log_.Error("admin_failed", {{"error", s.message()}});
      }
    });
    log_.Info("admin_listening", {{"url", adm_->URL()}});
    return {};
  }

  static bool IsLoopback(const std::string& bind) {
    in_addr v4{};
    if (inet_pton(AF_INET, bind.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, bind.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
  }

  // Starting is still right (the operator may have reasons), but a key or a
  // configuration file others can read, or a data folder others can fill,
  // must not go unnoticed.
  void WarnAboutExposedFiles(const config::Config& cfg) {
    auto data_dir = cfg.DataPath();
    std::vector<std::string> key_files;
    for (const config::ServerConfig& s : cfg.servers) {
      if (!s.host_key_file.empty()) key_files.push_back(s.host_key_file);
      if (!s.key_file.empty()) key_files.push_back(s.key_file);
    }
    std::vector<keys::Exposure> found =
        keys::CheckExposure(data_dir.ok() ? *data_dir : "", key_files);
    // The file it was loaded from (a link's target decides), as the operator named it.
    struct stat st {};
    auto config_path = base::AbsolutePath(path_);
    if (config_path.ok() && ::stat(config_path->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & S_IROTH) != 0) {
      found.push_back({*config_path, static_cast<unsigned>(st.st_mode & 07777),
                       "every user of this computer may read the configuration file and the "
                       "password hashes and secrets in it; take that away (chmod o-rwx), as the "
                       "next save does"});
    }
    for (const keys::Exposure& e : found) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", e.mode);
      log_.Warn(logbuf::kEventInsecurePermissions,
                {{"path", e.path}, {"mode", std::string(mode)}, {"reason", e.reason}});
    }
  }

  void WatchFailures(std::stop_token stop) {
    auto err = mgr_->Failed().Wait(stop);
    if (!err) return;
    (void)mgr_->Stop();
    io_.err << "varuzozor: " << err->message() << "\n";
    io_.err.flush();
    _exit(1);
  }

  const std::string path_;
  const std::string node_;
  const std::shared_ptr<base::Handler> console_;
  Io io_;
  base::Logger log_;
  std::shared_ptr<logbuf::Buffer> logs_;
  std::unique_ptr<core::Manager> mgr_;
  std::unique_ptr<admin::Server> adm_;
  std::thread serving_;
  std::jthread watcher_;
};

// The service wrapper: Start, then wait for SIGINT, SIGTERM or SIGHUP, then
// Stop. SIGHUP comes from a closed terminal or a service manager's reload
// without a reload command; either way the servers stop in order.
// Under systemd (NOTIFY_SOCKET set) it reports READY=1 once the servers
// listen and STOPPING=1 when it stops, so a Type=notify unit works; outside
// systemd those calls do nothing.
base::Status RunService(Program& program) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // Blocked before any thread exists, so every thread inherits the mask and
  // only sigwait below receives them (also one that arrives during Start).
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &old);
  if (base::Status err = program.Start(); !err.ok()) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
  }
  sd_notify(0, "READY=1");
  int sig = 0;
  sigwait(&stop_signals, &sig);
  sd_notify(0, "STOPPING=1");
  // A second interrupt during a slow stop ends the process at once: the
  // default action, now let through to this thread. A further SIGHUP (a
  // terminal going away sends more than one) stays blocked.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t forcing;
  sigemptyset(&forcing);
  sigaddset(&forcing, SIGINT);
  sigaddset(&forcing, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &forcing, nullptr);
  return program.Stop();
}

}  // namespace

std::optional<Outcome> ParseRunFlags(const std::vector<std::string>& args, Io io, RunFlags& flags) {
  flags.config = config::DefaultFile();
  const char* env_node = std::getenv("QL_NODE");
  flags.node = env_node ? env_node : "";
  FlagSet fs("run");
  fs.String(&flags.config, "config", "configuration file");
  fs.String(&flags.log, "log", "log format: json or text");
  fs.String(&flags.node, "node",
            "name of this computer in a failover cluster (default: its host name)");
  switch (fs.Parse(args, io.out, io.err)) {
    case FlagSet::Outcome::kOk:
      return std::nullopt;
    case FlagSet::Outcome::kHelp:
      return Outcome{{}, 0};
    case FlagSet::Outcome::kError:
      return Outcome{{}, 2};
  }
  return std::nullopt;
}

uint64_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    // An unlimited hard limit is more than the kernel takes; then keep what we have.
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur;
}

Outcome Run(const std::vector<std::string>& args, Io io) {
  RunFlags flags;
  if (auto exit = ParseRunFlags(args, io, flags)) return *exit;
  auto console = logbuf::NewConsoleHandler(flags.log, logbuf::StdoutSink());
  if (!console.ok()) return Outcome{console.status(), 1};
  // A network server must survive peers that vanish mid-write, and logging
  // to a closed standard output must not end it either.
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  Program program(flags.config, flags.node, std::move(console).value(), io);
  return Outcome{RunService(program), 0};
}

}  // namespace varuzozor::cmd
