#include "ftpd/driver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <future>

#include "base/mutex.h"
#include "vfs/checksum.h"
#include "vfs/vfs.h"

namespace varuzozor::ftpd {

namespace {

// Ten years: "no idle limit" for an engine that always has one.
constexpr std::chrono::seconds kNoIdleLimit{315360000};

// Lets only warnings and errors of the engine into the activity log, and its
// idle cut as "idle_timeout".
class MinLevel final : public base::Handler {
 public:
  explicit MinLevel(std::shared_ptr<base::Handler> next) : next_(std::move(next)) {}
  bool Enabled(base::Level level) const override {
    return level >= base::Level::kInfo && next_->Enabled(level);
  }
  void Handle(const base::Record& r) override {
    if (r.level >= base::Level::kWarn) {
      next_->Handle(r);
    } else if (r.event == "Client IDLE timeout") {
      base::Record idle = r;
      idle.event = "idle_timeout";
      idle.level = base::Level::kInfo;
      next_->Handle(idle);
    }
  }
  std::shared_ptr<base::Handler> WithAttrs(std::span<const base::Attr> attrs) const override {
    return std::make_shared<MinLevel>(next_->WithAttrs(attrs));
  }

 private:
  std::shared_ptr<base::Handler> next_;
};

// The engine picks its reply by errno; the file system's own two limits have
// none, so they get the ones the engine maps to "exceeded storage" and "try
// again later".
base::Status ForEngine(base::Status s) {
  if (base::Is(s, vfs::kErrFileTooLarge)) return base::WithErrno(s, EFBIG);
  if (base::Is(s, vfs::kErrQuotaExceeded)) return base::WithErrno(s, EDQUOT);
  if (base::Is(s, vfs::kErrTooManyOpenFiles)) return base::WithErrno(s, EMFILE);
  return s;
}

engine::FileInfo ToEngine(const vfs::FileInfo& fi) {
  return engine::FileInfo{fi.name, fi.size, fi.mode, fi.mtime, fi.nlink};
}

// A checksum as the confined FS runs it: admitted, sparse-aware and charged
// to the account's download bandwidth (vfs/checksum.h).
class Hash final : public engine::FileHash {
 public:
  explicit Hash(std::unique_ptr<vfs::Checksum> c) : c_(std::move(c)) {}
  base::Result<bool> Step() override { return c_->Step(); }
  int64_t hashed() const override { return c_->hash().hashed(); }
  const std::string& digests() const override { return c_->hash().digests(); }

 private:
  std::unique_ptr<vfs::Checksum> c_;
};

class File final : public engine::File {
 public:
  explicit File(std::shared_ptr<vfs::File> f) : f_(std::move(f)) {}
  base::Result<std::size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    return f_->ReadAt(buf, offset);
  }
  base::Result<std::size_t> Write(std::string_view data) override {
    auto n = f_->Write(data);
    if (!n.ok()) return ForEngine(n.status());
    return n;
  }
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    return f_->Seek(offset, whence);
  }
  base::Result<engine::FileInfo> Stat() override {
    auto fi = f_->Stat();
    if (!fi.ok()) return fi.status();
    return ToEngine(*fi);
  }
  bool CanSendTo() const override { return !f_->IsDir(); }
  base::Result<std::size_t> SendTo(int out_fd, int64_t offset, std::size_t count) override {
    return f_->SendTo(out_fd, offset, count);
  }
  bool CanWriteFrom() const override { return f_->CanWriteFrom(); }
  base::Result<std::size_t> WriteFrom(int pipe_fd, std::size_t count) override {
    auto n = f_->WriteFrom(pipe_fd, count);
    if (!n.ok()) return ForEngine(n.status());
    return n;
  }
  void TransferError(base::Status err) override { f_->TransferError(std::move(err)); }
  base::Result<std::unique_ptr<engine::FileHash>> StartHash(base::HashAlgorithm alg, int64_t start,
                                                            int64_t end) override {
    auto c = vfs::StartChecksum(f_, alg, start, end, 0);
    if (!c.ok()) return c.status();
    return std::unique_ptr<engine::FileHash>(std::make_unique<Hash>(std::move(*c)));
  }
  void Checksummed(std::string_view algorithm, int64_t bytes) override {
    f_->LogChecksum(algorithm, bytes);
  }
  base::Status Close() override {
    if (!f_->ChecksOnClose()) return f_->Close();
    // The check runs on the checker's bounded pool; this thread waits.
    std::promise<base::Status> done;
    auto result = done.get_future();
    f_->CloseThen([&done](base::Status s) { done.set_value(std::move(s)); });
    return result.get();
  }
  bool ChecksOnClose() const override { return f_->ChecksOnClose(); }

 private:
  std::shared_ptr<vfs::File> f_;
};

// The engine's view of one account's FS; it holds the FS and nothing else.
class ClientFS final : public engine::FileSystem {
 public:
  explicit ClientFS(std::shared_ptr<vfs::FS> fs) : fs_(std::move(fs)) {}

  base::Result<std::shared_ptr<engine::File>> OpenFile(const std::string& path, int flags,
                                                       uint32_t mode) override {
    auto f = fs_->OpenFile(path, flags, mode);
    if (!f.ok()) return ForEngine(f.status());
    return std::shared_ptr<engine::File>(std::make_shared<File>(std::move(*f)));
  }
  base::Result<std::shared_ptr<engine::File>> OpenForChecksum(const std::string& path) override {
    auto f = fs_->OpenForChecksum(path);
    if (!f.ok()) return ForEngine(f.status());
    return std::shared_ptr<engine::File>(std::make_shared<File>(std::move(*f)));
  }
  base::Result<engine::FileInfo> Stat(const std::string& path) override {
    auto fi = fs_->Stat(path);
    if (!fi.ok()) return fi.status();
    return ToEngine(*fi);
  }
  base::Result<engine::FileInfo> Lstat(const std::string& path) override {
    auto fi = fs_->Lstat(path);
    if (!fi.ok()) return fi.status();
    return ToEngine(*fi);
  }
  base::Result<std::vector<engine::FileInfo>> ReadDir(const std::string& path) override {
    auto list = fs_->ReadDir(path);
    if (!list.ok()) return list.status();
    std::vector<engine::FileInfo> out;
    out.reserve(list->size());
    for (const vfs::FileInfo& fi : *list) out.push_back(ToEngine(fi));
    return out;
  }
  base::Status Mkdir(const std::string& path, uint32_t mode) override {
    return fs_->Mkdir(path, mode);
  }
  base::Status MkdirAll(const std::string& path, uint32_t mode) override {
    return fs_->MkdirAll(path, mode);
  }
  base::Status Remove(const std::string& path) override { return fs_->Remove(path); }
  base::Status RemoveAll(const std::string& path) override { return fs_->RemoveAll(path); }
  base::Status Rename(const std::string& from, const std::string& to) override {
    return fs_->Rename(from, to);
  }
  base::Status Chmod(const std::string& path, uint32_t mode) override {
    return fs_->Chmod(path, mode);
  }
  base::Status Chtimes(const std::string& path, base::SysTime atime,
                       base::SysTime mtime) override {
    return fs_->Chtimes(path, atime, mtime);
  }
  base::Status Chown(const std::string& path, int uid, int gid) override {
    return fs_->Chown(path, uid, gid);
  }
  std::optional<std::chrono::nanoseconds> Pace(bool upload) override {
    rate::Flow* flow = fs_->flow();
    rate::Dir d = upload ? rate::kUp : rate::kDown;
    if (flow == nullptr || !flow->Limited(d)) return std::nullopt;
    return flow->Delay(d);
  }

 private:
  std::shared_ptr<vfs::FS> fs_;
};

// Admits each connection through the guard before the engine sends anything
// (also before the TLS handshake of implicit FTPS). Behind a load balancer
// only the trusted balancers get through here, and the guard admits the
// client that the balancer's header names once the engine has read it.
class GuardedListener final : public engine::Listener {
 public:
  GuardedListener(int fd, guard::Guard* g, const config::ServerConfig& cfg)
      : fd_(fd),
        guard_(g),
        proto_(cfg.protocol),
        proxied_(cfg.proxy_protocol),
        trusted_(guard::ParseNetworks(cfg.proxy_trusted)),
        accept_(proxied_ ? nullptr : g, fd, cfg.protocol) {}
  ~GuardedListener() override { ::close(fd_); }
  int fd() const override { return fd_; }
  base::Result<engine::Accepted> Accept() override {
    for (;;) {
      auto c = accept_.Accept();
      if (!c.ok()) return c.status();
      if (!proxied_) {
        auto ticket = std::make_shared<guard::Ticket>(std::move(c->ticket));
        return engine::Accepted{c->fd, c->remote_text, ticket, {}};
      }
      if (c->remote && trusted_.Contains(*c->remote)) {
        return engine::Accepted{c->fd, c->remote_text, nullptr, Admitter(*c->remote)};
      }
      // Not a balancer: refused before a byte is read, header or not.
      if (guard_ != nullptr && c->remote) {
        (void)guard_->Refuse(proto_, *c->remote, guard::kReasonUntrustedProxy);
      }
      ::close(c->fd);
    }
  }

 private:
  // Admits the client named by the header of a connection from `balancer`.
  std::function<base::Result<engine::Admission>(const base::Result<proxyproto::Header>&)> Admitter(
      const guard::Address& balancer) {
    return [g = guard_, proto = proto_,
            balancer](const base::Result<proxyproto::Header>& h) -> base::Result<engine::Admission> {
      std::optional<guard::Address> client = balancer;
      if (h.ok() && !h->local) client = guard::Address::Parse(h->source);
      if (!h.ok() || !client) {
        if (g != nullptr) (void)g->Refuse(proto, balancer, guard::kReasonBadProxyHeader);
        return h.ok() ? base::Error(proxyproto::kErrBadHeader) : h.status();
      }
      engine::Admission admitted{h->local ? "" : h->SourceText(), nullptr};
      if (g != nullptr) {
        auto ticket = g->Admit(proto, *client);
        if (!ticket.ok()) return ticket.status();
        admitted.hold = std::make_shared<guard::Ticket>(std::move(*ticket));
      }
      return admitted;
    };
  }

  int fd_;
  guard::Guard* guard_;
  std::string proto_;
  bool proxied_;
  guard::NetworkSet trusted_;
  guard::Listener accept_;
};

}  // namespace

std::shared_ptr<base::Handler> EngineLogHandler(std::shared_ptr<base::Handler> next) {
  return std::make_shared<MinLevel>(std::move(next));
}

std::string_view SignInReply(signin::Outcome o) {
  switch (o) {
    case signin::Outcome::kSignedIn:
      return "";
    case signin::Outcome::kBlocked:
      return "too many wrong passwords; try again later";
    case signin::Outcome::kDirectoryUnavailable:
      return "login is not available right now; try again later";
    case signin::Outcome::kHomeUnavailable:
      return "home folder is unavailable";
    case signin::Outcome::kDisabled:
      return "this account is disabled";
    case signin::Outcome::kExpired:
      return "this account has expired";
    case signin::Outcome::kInvalid:
    case signin::Outcome::kNotPermitted:
    case signin::Outcome::kKeyRefused:
      break;
  }
  return "invalid username or password";
}

class Driver final : public engine::Driver {
  // The records of a signed-in FTP client name it as it typed its name, and
  // "login" says nothing of a method (there is only the password).
  static constexpr signin::Records kRecords{.user_as_typed = true, .login_method = false};

 public:
  Driver(Options opts, engine::Settings settings)
      : opts_(std::move(opts)),
        settings_(std::move(settings)),
        log_(opts_.Log.With({{"proto", opts_.Config.protocol}})),
        sessions_(opts_.Config.protocol) {
    settings_.logger = base::Logger(EngineLogHandler(log_.handler()));
  }

  base::Result<engine::Settings> GetSettings() override { return settings_; }

  base::Result<engine::TLSContext> GetTLSConfig() override {
    if (!opts_.TLS) return base::Error(engine::kErrTLSNotEnabled);
    return *opts_.TLS;
  }

  base::Result<std::string> ClientConnected(
      const std::shared_ptr<engine::ClientContext>& client) override {
    std::weak_ptr<engine::ClientContext> weak = client;
    auto sess = sessions_.Add(client->RemoteAddr(), [weak] {
      if (auto c = weak.lock()) c->Close();
    });
    {
      base::MutexLock lock(mu_);
      clients_[client->ID()] = sess;
    }
    log_.Info("connect", {{"remote", client->RemoteAddr()}});
    return std::string("Welcome");
  }

  void ClientDisconnected(const std::shared_ptr<engine::ClientContext>& client) override {
    std::shared_ptr<session::Session> sess;
    {
      base::MutexLock lock(mu_);
      auto it = clients_.find(client->ID());
      if (it != clients_.end()) {
        sess = std::move(it->second);
        clients_.erase(it);
      }
    }
    if (sess) sessions_.Remove(*sess);
    CloseSession(*client);
    log_.Info("disconnect", {{"remote", client->RemoteAddr()}});
  }

  void ClientSignedOut(const std::shared_ptr<engine::ClientContext>& client) override {
    // The account's home closes now, not at the end of the connection, and
    // the session no longer shows the account.
    CloseSession(*client);
    std::shared_ptr<session::Session> sess;
    {
      base::MutexLock lock(mu_);
      auto it = clients_.find(client->ID());
      if (it != clients_.end()) sess = it->second;
    }
    if (sess) sess->SetUser("");
  }

  base::Result<std::shared_ptr<engine::FileSystem>> AuthUser(
      const std::shared_ptr<engine::ClientContext>& client, std::string_view user,
      std::string_view pass) override {
    signin::SignedIn in = opts_.Door->SignIn(AttemptOf(*client, user), pass, SessionOf(*client));
    return Served(*client, std::move(in));
  }

  // The password is checked on the door's own pool: the engine's threads
  // stay free for the connections, and a check whose client has gone by its
  // turn is dropped unrun.
  bool AuthUserAsync(const std::shared_ptr<engine::ClientContext>& client, std::string_view user,
                     std::string_view pass,
                     std::function<void(engine::Driver::AuthAnswer)> done) override {
    std::weak_ptr<engine::ClientContext> weak = client;
    opts_.Door->SignInAsync(
        AttemptOf(*client, user), std::string(pass), SessionOf(*client),
        [weak] {
          auto c = weak.lock();
          return !c || c->Closed();
        },
        [client, done = std::move(done)](std::optional<signin::SignedIn> in) {
          if (!in) {
            done(std::nullopt);
            return;
          }
          done(Served(*client, std::move(*in)));
        });
    return true;
  }

  session::Registry& sessions() { return sessions_; }
  const session::Registry& sessions() const { return sessions_; }
  const Options& options() const { return opts_; }

 private:
  signin::Attempt AttemptOf(const engine::ClientContext& client, std::string_view user) const {
    const std::string& remote = client.RemoteAddr();
    return signin::Attempt{log_.With({{"remote", remote}}), guard::Address::FromRemote(remote),
                           std::string(user), kRecords};
  }

  std::shared_ptr<session::Session> SessionOf(const engine::ClientContext& client) {
    base::MutexLock lock(mu_);
    auto it = clients_.find(client.ID());
    return it != clients_.end() ? it->second : nullptr;
  }

  // The engine's answer to the door's.
  static base::Result<std::shared_ptr<engine::FileSystem>> Served(engine::ClientContext& client,
                                                                 signin::SignedIn in) {
    if (!in.ok()) return base::Error(std::string(SignInReply(in.outcome)));
    // A new sign-in on the same connection replaces the old one.
    CloseSession(client);
    client.SetExtra(in.fs);
    return std::shared_ptr<engine::FileSystem>(std::make_shared<ClientFS>(std::move(in.fs)));
  }

  // Closes the home of an earlier sign-in on this connection, if any.
  static void CloseSession(engine::ClientContext& client) {
    auto extra = std::static_pointer_cast<vfs::FS>(client.Extra());
    if (extra) {
      (void)extra->Close();
      client.SetExtra(nullptr);
    }
  }

  Options opts_;
  engine::Settings settings_;
  base::Logger log_;
  session::Registry sessions_;
  base::Mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<session::Session>> clients_ VZ_GUARDED_BY(mu_);
};

base::Result<std::unique_ptr<Server>> Server::New(Options opts) {
  const config::ServerConfig& cfg = opts.Config;
  if (cfg.protocol == "ftps" && !opts.TLS) return base::Error("ftps: no TLS configuration");
  auto range = cfg.PassiveRange();
  if (!range.ok()) return range.status();
  engine::Settings s;
  s.listen_address = cfg.Addr();
  s.public_host = cfg.public_host;
  s.banner = "Tarnwick";
  if (range->set) s.passive_ports = engine::PortRange{range->first, range->last};
  s.idle_timeout = cfg.idle_timeout_minutes > 0
                       ? std::chrono::seconds(cfg.idle_timeout_minutes * 60)
                       : kNoIdleLimit;
  s.connection_timeout = std::chrono::seconds(30);
  s.active_transfer_port_non_20 = true;
  s.disable_site = true;
  if (cfg.proxy_protocol) {
    auto trusted = std::make_shared<const guard::NetworkSet>(guard::ParseNetworks(cfg.proxy_trusted));
    s.proxy_trusted = [trusted](const sockaddr* peer, socklen_t len) {
      auto a = guard::Address::FromSockaddr(peer, len);
      return a && trusted->Contains(*a);
    };
  }
  if (cfg.protocol != "ftps") {
    // Plain FTP offers no TLS at all.
    opts.TLS.reset();
    s.tls_required = engine::TLSRequirement::kClearOrEncrypted;
  } else if (cfg.tls_mode == "implicit") {
    s.tls_required = engine::TLSRequirement::kImplicitEncryption;
  } else {
    s.tls_required = engine::TLSRequirement::kMandatoryEncryption;
  }
  return std::unique_ptr<Server>(
      new Server(std::make_unique<Driver>(std::move(opts), std::move(s))));
}

Server::Server(std::unique_ptr<Driver> d) : d_(std::move(d)) {
  srv_ = std::make_unique<engine::Server>(d_.get());
}

Server::~Server() {
  (void)Stop();
  srv_.reset();  // before the driver it calls back into
}

base::Status Server::Listen() {
  const config::ServerConfig& cfg = d_->options().Config;
  auto fd = engine::ListenSocket(cfg.Addr());
  if (!fd.ok()) return fd.status();
  return srv_->Listen(std::make_unique<GuardedListener>(*fd, d_->options().Guard, cfg));
}

base::Status Server::Serve() { return srv_->Serve(); }

base::Status Server::Stop() {
  base::Status s = srv_->Stop();
  d_->sessions().CloseAll();
  return s;
}

std::string Server::Addr() const { return srv_->Addr(); }
int64_t Server::Sessions() const { return static_cast<int64_t>(d_->sessions().Len()); }
std::vector<session::Info> Server::SessionList() const { return d_->sessions().List(); }
bool Server::Disconnect(const std::string& id) { return d_->sessions().Disconnect(id); }

}  // namespace varuzozor::ftpd
