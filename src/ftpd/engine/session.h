// The engine's internals: the server, its sessions and their state.
//
// Owns: Server::Impl (settings, event loops, file pool, session registry),
// ClientHandle (what the driver holds of a client), Session (one control
// connection: its sign-in, protocol state, data connection setup and running
// transfer) and Upload. Session's members are defined by kind:
//   session.cc              the command table, HELP, and the control connection's
//                           life (greeting, reading commands, idle and sign-in
//                           limits, dispatch, starting transfers)
//   data_connection.cc      passive and active data connections, moving file
//                           data over them, ending a transfer
//   commands_session.cc     sign-in, TLS (AUTH, PBSZ, PROT) and session state
//   commands_navigation.cc  the working folder and listings
//   commands_transfer.cc    data connection commands and file transfers
//   commands_files.cc       file management: sizes, times, delete, rename, SITE
//   commands_checksum.cc    checksums: HASH, XMD5, XSHA1, XSHA256, XSHA512
//   server.cc               listening, accepting, starting and stopping
// Uses: connection.h, async.h, protocol.h, port_allocator.h, engine.h, base.
// Internal to the engine; nothing outside it includes this.
// Thread safety: each connection thread runs its own event loop. A session
// is placed on one loop when it is accepted and stays there, so all of its
// coroutines run on that one thread, one step at a time, and its state needs
// no lock (there is no strand: the loop's own executor is the session's
// `Strand`). Work that may block (sign-in, listings, bulk reads and writes,
// tree removal) runs on the file pool and resumes on the session's loop.
// Server::Impl's shared state is behind its mutex; ClientHandle may be used
// from any thread.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/memory.h"
#include "base/mutex.h"
#include "base/random.h"
#include "ftpd/engine/async.h"
#include "ftpd/engine/connection.h"
#include "ftpd/engine/engine.h"
#include "ftpd/engine/port_allocator.h"
#include "ftpd/engine/protocol.h"
#include "ftpd/engine/tls.h"

namespace varuzozor::ftpd::engine {

// The file an upload writes to. A STOR that replaces a file opens it (and so
// empties it) only when the first bytes arrive, or when the client ends an
// empty upload cleanly: an upload whose data connection never opens, fails
// its handshake, is aborted or breaks before any byte leaves the old file as
// it was.
struct Upload {
  std::shared_ptr<FileSystem> fs;
  std::string path;
  int flags = 0;
  std::shared_ptr<File> file;  // null until opened

  base::Status Open() {
    if (file) return base::OkStatus();
    auto f = fs->OpenFile(path, flags, 0644);
    if (!f.ok()) return f.status();
    file = std::move(*f);
    return base::OkStatus();
  }
};

// The bytes a transfer has moved so far, and when the last of them moved:
// the idle limit counts a transfer as activity up to its last byte.
class Progress {
 public:
  Progress& operator=(int64_t total) {
    bytes_ = total;
    last_ = Clock::now();
    return *this;
  }
  Progress& operator+=(int64_t more) {
    bytes_ += more;
    last_ = Clock::now();
    return *this;
  }
  operator int64_t() const { return bytes_; }
  Clock::time_point last() const { return last_; }

 private:
  int64_t bytes_ = 0;
  Clock::time_point last_ = Clock::now();
};

// ASCII upper case of a command name or keyword.
std::string Upper(std::string_view s);

class Session;

class Server::Impl {
 public:
  explicit Impl(Driver* driver) : driver_(driver) { base::KeepLargeBuffersMapped(); }
  ~Impl() { (void)Stop(); }

  base::Status Listen(std::unique_ptr<Listener> listener);
  base::Status Start();
  base::Status Serve();
  base::Status Stop();
  std::string Addr() const {
    base::MutexLock lock(mu_);
    return addr_;
  }
  std::size_t ClientCount() const {
    base::MutexLock lock(mu_);
    return sessions_.size();
  }

  Driver* driver() const { return driver_; }
  const Settings& settings() const { return settings_; }
  const base::Logger& log() const { return settings_.logger; }
  asio::thread_pool& pool() { return *pool_; }
  // Checksum steps of this server's sessions under way on base::ChecksumPool.
  std::atomic<int>& checksum_steps() { return checksum_steps_; }
  const std::shared_ptr<PortAllocator>& ports() const { return ports_; }
  const std::shared_ptr<PassiveQuota>& passive_quota() const { return passive_quota_; }
  // Whether a shortage of passive ports may be logged now (once a minute).
  bool MayLogPortShortage();
  const std::string& public_ip() const { return public_ip_; }
  // Who the TLS control connections are signed in as, by session tag.
  SessionAccounts& session_accounts() { return session_accounts_; }
  void Forget(uint32_t id) VZ_EXCLUDES(mu_);

  // Reports an exception that escaped a coroutine (none should).
  auto Completion(std::string_view what) {
    return [this, what](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log().Error("Engine task failed", {{"task", what}, {"error", ex.what()}});
      } catch (...) {
        log().Error("Engine task failed", {{"task", what}});
      }
    };
  }

 private:
  Task<void> AcceptLoop();
  void StartSession(Accepted accepted);

  Driver* const driver_;
  Settings settings_;
  std::string public_ip_;
  std::shared_ptr<PortAllocator> ports_;
  std::shared_ptr<PassiveQuota> passive_quota_;
  std::atomic<int64_t> port_shortage_logged_{0};  // steady-clock seconds
  SessionAccounts session_accounts_;
  // One event loop per connection thread, each run by exactly one thread:
  // a session stays on its loop, so its steps never hand over between threads
  // (every hand-over is a wake-up). The first loop also accepts.
  asio::io_context ioc_{1};
  std::vector<std::unique_ptr<asio::io_context>> more_ioc_;
  std::size_t next_ioc_ = 0;  // round robin over the loops; accept loop only
  std::size_t Loops() const { return more_ioc_.size() + 1; }
  asio::io_context& Loop(std::size_t i) { return i == 0 ? ioc_ : *more_ioc_[i - 1]; }
  std::unique_ptr<asio::thread_pool> pool_;
  std::atomic<int> checksum_steps_{0};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<asio::posix::stream_descriptor> listen_wait_;
  // Start and Stop run one at a time, so Stop never joins a thread list that
  // Start is still filling.
  std::mutex lifecycle_mu_;
  std::vector<std::thread> threads_;
  std::atomic<uint32_t> next_id_{1};

  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  std::string addr_ VZ_GUARDED_BY(mu_);
  bool listening_ VZ_GUARDED_BY(mu_) = false;
  bool started_ VZ_GUARDED_BY(mu_) = false;
  bool stopping_ VZ_GUARDED_BY(mu_) = false;
  bool stopped_ VZ_GUARDED_BY(mu_) = false;
  std::unordered_map<uint32_t, std::weak_ptr<Session>> sessions_ VZ_GUARDED_BY(mu_);
};

struct Command;
class Session;

// What the driver holds of a client. It never keeps the Session (and with
// it the io_context's objects) alive, so a driver may keep it as long as it
// likes, also past the Server.
class ClientHandle : public ClientContext {
 public:
  ClientHandle(uint32_t id, std::string remote, std::string local)
      : id_(id), remote_(std::move(remote)), local_(std::move(local)) {}

  uint32_t ID() const override { return id_; }
  const std::string& RemoteAddr() const override { return remote_; }
  const std::string& LocalAddr() const override { return local_; }
  void Close() override VZ_EXCLUDES(mu_);
  std::shared_ptr<void> Extra() const override VZ_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return extra_;
  }
  void SetExtra(std::shared_ptr<void> value) override VZ_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    extra_ = std::move(value);
  }
  void Attach(std::weak_ptr<Session> s) VZ_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    session_ = std::move(s);
  }
  // After this, Close does nothing; called before the session lets go of the server.
  void Detach() VZ_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    session_.reset();
  }

 private:
  const uint32_t id_;
  const std::string remote_;
  const std::string local_;
  mutable base::Mutex mu_;
  std::shared_ptr<void> extra_ VZ_GUARDED_BY(mu_);
  std::weak_ptr<Session> session_ VZ_GUARDED_BY(mu_);
};

// One control connection and everything it owns. All members below `strand_`
// are used only on the session's event loop (`strand_` is that loop's
// executor), so they need no lock.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Admit = std::function<base::Result<Admission>(const base::Result<proxyproto::Header>&)>;

  Session(Server::Impl* srv, uint32_t id, Strand strand, tcp::socket sock, std::string remote,
          std::shared_ptr<void> hold, Admit admit = {})
      : srv_(srv),
        set_(srv->settings()),
        id_(id),
        remote_(std::move(remote)),
        hold_(std::move(hold)),
        admit_(std::move(admit)),
        strand_(std::move(strand)),
        ctrl_(std::move(sock)),
        idle_timer_(strand_),
        pasv_timer_(strand_),
        transfer_done_(strand_, asio::steady_timer::time_point::max()) {
    error_code ec;
    auto local = ctrl_.sock().local_endpoint(ec);
    if (!ec) {
      local_ = EndpointText(local);
      local_ip_ = Normalize(local.address());
    }
    auto peer = ctrl_.sock().remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = Normalize(peer.address());
      if (remote_.empty()) remote_ = EndpointText(peer);
    }
    client_ = std::make_shared<ClientHandle>(id_, remote_, local_);
  }

  // Closes the session from any thread.
  void PostClose() {
    asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->CloseNow();
    });
  }

  Task<void> Run();

  using Handler = Task<void> (Session::*)(std::string arg);

 private:
  // The one command table: every command, and whether it needs a sign-in.
  static const Command kCommands[];
  static const Command* FindCommand(std::string_view name);

  // The conversation, from greeting to the last command.
  Task<void> Converse();
  // Behind a load balancer: reads the header and admits the client it names
  // in place of the balancer; false when the connection is to be dropped.
  Task<bool> AdmitProxied();
  // Reads a PROXY protocol header off `sock`, taking no byte after it;
  // `sock` is closed when it takes longer than the limit.
  Task<base::Result<proxyproto::Header>> ReadProxyHeader(tcp::socket& sock);
  // Whether a passive data connection from `peer` belongs to this client
  // (reads the balancer's header when a trusted balancer forwarded it).
  Task<bool> DataPeerIsClient(tcp::socket& sock, const tcp::endpoint& peer);
  Task<base::Status> ReadLine(std::string& line, bool& eof);
  Task<void> Handle(std::string line);
  Task<void> Watchdog();
  Task<void> SendAndClose(int code, std::string text);
  // Starts the sign-in deadline again and wakes the watchdog to heed it.
  void SignedOut() {
    signed_out_since_ = Clock::now();
    idle_timer_.cancel();
  }
  void CloseNow();
  // Tells the endpoint who this TLS control connection is signed in as now,
  // after its handshake and each change of sign-in (see tls.h).
  void ShowAccount() {
    if (!ctrl_.tls() || closed_) return;
    srv_->session_accounts().Set(tls_tag_,
                                 logged_in_ ? std::optional<std::string>(user_) : std::nullopt);
  }
  // Whether a protected data connection that resumed the session tagged `tag`
  // is this client's: its own session, or one of a connection signed in as
  // the same account. Waits while that connection's sign-in may be under way.
  Task<bool> SessionIsClients(const std::optional<std::string>& tag);

  Task<void> Send(int code, std::string_view text) {
    (void)co_await ctrl_.Write(FormatReply(code, text));
  }
  // The reply for a file-system error.
  //
  // Note for the session files: GCC 12 destroys some temporaries inside a co_await
  // expression wrongly (lambdas, aggregates, results of ?:). Such values are
  // named first and then awaited.
  Task<void> SendError(const base::Status& err, int fallback = 550) {
    Reply r = ErrorReply(err, fallback);
    co_await Send(r.code, r.text);
  }
  std::string Abs(std::string_view arg) const { return CleanPath(cwd_, arg); }
  base::Result<TLSContext> TLS() const { return srv_->driver()->GetTLSConfig(); }
  bool TLSRequired() const { return set_.tls_required != TLSRequirement::kClearOrEncrypted; }
  // Work that may take long (sign-in, listings, bulk reads and writes, tree
  // removal) runs on the file pool, so that it holds no connection thread.
  template <typename F>
  Task<std::invoke_result_t<F&>> InPool(F fn) {
    return Blocking(srv_->pool(), std::move(fn));
  }
  // Pool work to be awaited later, while this session goes on.
  template <typename F>
  std::shared_ptr<PoolCall<std::invoke_result_t<F&>>> StartInPool(F fn) {
    return PoolCall<std::invoke_result_t<F&>>::Start(srv_->pool(), strand_, std::move(fn));
  }
  // One quick call on a file or folder (open, close, stat, rename, a small
  // write) runs right here: the hop to the pool and back costs two thread
  // wake-ups, several times the call itself when the folder is in the cache,
  // and dominated the time of small-file transfers.
  template <typename F>
  static std::invoke_result_t<F&> Quick(F fn) {
    return fn();
  }

  // Transfers run beside the control loop, so that ABOR and STAT are heard;
  // so do checksums, which use no data connection (`data` false).
  void StartTransfer(Handler fn, std::string arg, bool data = true);
  Task<void> WaitTransfer() {
    while (transfer_active_) co_await transfer_done_.async_wait(kTuple);
  }
  // Replies and returns false when no transfer may start now.
  Task<bool> DataReady();
  // `upload`: the connection will carry a file to us.
  Task<base::Result<std::shared_ptr<Conn>>> OpenData(bool upload = false);
  void ClearDataSetup() {
    if (pasv_) {
      error_code ec;
      pasv_->close(ec);
      pasv_.reset();
    }
    pasv_lease_.Release();
    pasv_quota_.Release();
    ++pasv_gen_;
    pasv_timer_.cancel();
    active_.reset();
  }
  // Closes the passive listener when no transfer has taken it up within the
  // data-connection timeout, so that an idle session holds no port.
  void ExpirePassiveLater();
  // Ends the sign-in (USER after a sign-in, REIN): the driver lets go of the
  // account.
  void SignOut();
  base::Status OpenPassive(uint16_t& port);
  // OpenPassive, waiting briefly while the account's share of the passive
  // range, or the whole range, is taken.
  Task<base::Result<uint16_t>> PassiveListen();
  Task<void> PassiveFailed(const base::Status& st);
  Task<void> EndData(Conn& conn);
  Task<base::Status> SendData(Conn& conn, File& file, int64_t offset, bool& file_error);
  Task<base::Status> ReceiveData(Conn& conn, Upload& up, std::optional<int64_t> announced,
                                 int64_t offset, bool& file_error);
  // How SpliceIn ended. Neither an error, the end nor `slow`: it stopped
  // (no pipe, or a bandwidth limit now applies) and the caller goes on.
  struct Spliced {
    base::Status file_error;
    base::Status net_error;
    bool eof = false;
    bool slow = false;  // a write took long: the rest goes through the pool
  };
  // Receives a plain upload from the socket into the file through a pipe,
  // sparing the copy through a buffer of ours.
  Task<Spliced> SpliceIn(Conn& conn, File& file);
  void AbandonUpload(Upload& up, const base::Status& err);
  // Whether a bandwidth limit holds the transfer back now (without a limit:
  // one virtual call, no allocation).
  bool MustPace(bool upload);
  // Waits on this session's event loop while a bandwidth limit holds the
  // transfer back; false when the transfer is aborted meanwhile.
  Task<bool> PaceWait(bool upload);
  Task<void> Store(std::string path, int flags, int64_t offset, bool unique);
  Task<void> Listing(std::string_view kind, std::string arg);
  Task<void> FinishTransfer(const std::shared_ptr<File>& file, base::Status st, bool file_error,
                            std::string_view ok_text);
  Task<void> AuthTLS(std::string mech);
  // Hashes [start, end) of a file (to its end without `end`) on the
  // checksum pool (never the file pool, which transfers wait for), a
  // bounded step at a time and within the download limit; answers as HASH does (`hash_reply`) or
  // as the X commands do.
  Task<void> Checksum(base::HashAlgorithm alg, std::string arg, std::string path, int64_t start,
                      std::optional<int64_t> end, bool hash_reply);
  Task<void> XChecksum(base::HashAlgorithm alg, std::string arg);

  // Commands.
  Task<void> CmdUser(std::string arg);
  Task<void> CmdPass(std::string arg);
  Task<void> CmdQuit(std::string arg);
  Task<void> CmdRein(std::string arg);
  Task<void> CmdPwd(std::string arg);
  Task<void> CmdCwd(std::string arg);
  Task<void> CmdCdup(std::string arg);
  Task<void> CmdType(std::string arg);
  Task<void> CmdMode(std::string arg);
  Task<void> CmdStru(std::string arg);
  Task<void> CmdPasv(std::string arg);
  Task<void> CmdEpsv(std::string arg);
  Task<void> CmdPort(std::string arg);
  Task<void> CmdEprt(std::string arg);
  Task<void> CmdList(std::string arg);
  Task<void> CmdNlst(std::string arg);
  Task<void> CmdMlsd(std::string arg);
  Task<void> CmdMlst(std::string arg);
  Task<void> CmdRetr(std::string arg);
  Task<void> CmdStor(std::string arg);
  Task<void> CmdAppe(std::string arg);
  Task<void> CmdStou(std::string arg);
  Task<void> CmdRest(std::string arg);
  Task<void> CmdSize(std::string arg);
  Task<void> CmdMdtm(std::string arg);
  Task<void> CmdMfmt(std::string arg);
  Task<void> CmdDele(std::string arg);
  Task<void> CmdRmd(std::string arg);
  Task<void> CmdMkd(std::string arg);
  Task<void> CmdRnfr(std::string arg);
  Task<void> CmdRnto(std::string arg);
  Task<void> CmdAbor(std::string arg);
  Task<void> CmdNoop(std::string arg);
  Task<void> CmdSyst(std::string arg);
  Task<void> CmdFeat(std::string arg);
  Task<void> CmdOpts(std::string arg);
  Task<void> CmdHelp(std::string arg);
  Task<void> CmdStat(std::string arg);
  Task<void> CmdAllo(std::string arg);
  Task<void> CmdAuth(std::string arg);
  Task<void> CmdPbsz(std::string arg);
  Task<void> CmdProt(std::string arg);
  Task<void> CmdSite(std::string arg);
  Task<void> CmdHash(std::string arg);
  Task<void> CmdXmd5(std::string arg);
  Task<void> CmdXsha1(std::string arg);
  Task<void> CmdXsha256(std::string arg);
  Task<void> CmdXsha512(std::string arg);

  Server::Impl* const srv_;
  const Settings& set_;
  const uint32_t id_;
  std::string remote_;
  std::string local_;
  asio::ip::address remote_ip_;
  asio::ip::address local_ip_;
  std::shared_ptr<void> hold_;
  Admit admit_;  // set for a connection from a load balancer

  std::shared_ptr<ClientHandle> client_;
  // Marks this control connection's TLS sessions; protected data
  // connections must resume one of them, or one of another connection
  // signed in as the same account (see tls.h).
  const std::string tls_tag_ = base::RandomToken(24);

  Strand strand_;
  Conn ctrl_;
  char rbuf_[kMaxLineLength];
  std::size_t rlen_ = 0;
  bool closed_ = false;
  bool quit_ = false;
  Clock::time_point last_activity_ = Clock::now();
  // When the connection last became signed out; the sign-in deadline runs from here.
  Clock::time_point signed_out_since_ = Clock::now();
  asio::steady_timer idle_timer_;

  // Sign-in.
  std::string user_;
  bool user_given_ = false;
  bool logged_in_ = false;
  std::shared_ptr<FileSystem> fs_;
  int commands_before_login_ = 0;
  int login_failures_ = 0;

  // Protocol state.
  std::string cwd_ = "/";
  int64_t rest_ = 0;
  // The size the next upload announced with ALLO.
  std::optional<int64_t> allo_;
  std::optional<std::string> rename_from_;
  bool prot_private_ = false;
  bool pbsz_ = false;
  bool epsv_all_ = false;
  Facts facts_;
  // The algorithm of HASH (OPTS HASH).
  base::HashAlgorithm hash_alg_ = base::HashAlgorithm::kSha256;

  // Data connection setup (one at a time).
  std::unique_ptr<tcp::acceptor> pasv_;
  PortLease pasv_lease_;
  QuotaHold pasv_quota_;
  asio::steady_timer pasv_timer_;
  uint64_t pasv_gen_ = 0;  // a passive expiry of an older generation does nothing
  bool quota_logged_ = false;
  std::optional<tcp::endpoint> active_;

  // The running transfer.
  bool transfer_active_ = false;
  bool abort_ = false;
  std::shared_ptr<Conn> data_;
  std::string xfer_path_;
  Progress xfer_bytes_;
  asio::steady_timer transfer_done_;
};

}  // namespace varuzozor::ftpd::engine
