// The engine's networking: accept loop, sessions, data connections and TLS on
// Boost.Asio coroutines. Every coroutine of a session runs on the session's
// strand, so session state needs no lock; blocking file and sign-in calls run
// on a small thread pool and resume on the strand.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "base/memory.h"
#include "base/mutex.h"
#include "base/random.h"
#include "ftpd/engine/engine.h"
#include "ftpd/engine/port_allocator.h"
#include "ftpd/engine/protocol.h"
#include "ftpd/engine/tls.h"

namespace varuzozor::ftpd::engine {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// A session's executor. Each event loop is run by exactly one thread, so its
// executor already runs a session's steps one at a time; a strand on top
// would only queue each completion once more.
using Strand = asio::io_context::executor_type;
template <typename T>
using Task = asio::awaitable<T>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// Chunk sizes of the data paths: large enough to keep syscalls and pool
// hand-offs rare, small enough that a session holds little memory.
// Each of the two buffers of an upload.
constexpr std::size_t kUploadBuffer = 512 << 10;
constexpr std::size_t kDownloadChunk = 512 << 10;
// Upload writes up to this size (the tail of a transfer, a small file) are
// quick enough to run without the pool.
constexpr std::size_t kQuickWrite = 64 << 10;
// An upload write slower than this (longer than a thread that is merely
// preempted waits) sends the rest of the transfer's writes to the pool.
constexpr auto kSlowWrite = std::chrono::milliseconds(20);
constexpr std::size_t kSendfileChunk = 4 << 20;
constexpr int kSocketBuffer = 4 << 20;

// A protected data connection that did not resume its control connection's
// TLS session: it may come from someone else at the client's address.
const base::Sentinel kErrNotResumed{
    "the data connection did not resume the control connection's TLS session"};

base::Status NetError(std::string_view what, const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::ErrnoError(what, ec.value());
  return base::Error(std::string(what) + ": " + ec.message());
}

base::Status TLSError(std::string_view what, int ssl_err) {
  unsigned long e = ERR_get_error();
  std::string msg(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    msg += ": ";
    msg += buf;
  } else if (ssl_err == SSL_ERROR_SYSCALL) {
    msg += ": connection closed";
  } else {
    msg += ": error " + std::to_string(ssl_err);
  }
  ERR_clear_error();
  return base::Error(msg);
}

asio::ip::address Normalize(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = Normalize(ep.address());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Runs fn() on the pool and resumes the caller on its own executor. A plain
// function, not a coroutine: the callable is moved into the pool's handler
// directly instead of through coroutine parameters.
template <typename F>
Task<std::invoke_result_t<F&>> Blocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto job = std::make_shared<F>(std::move(fn));
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&pool, job](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [job, handler = std::move(handler), ex,
                          work = asio::make_work_guard(ex)]() mutable {
          R r = (*job)();
          asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(r));
          });
        });
      },
      asio::use_awaitable);
}

// A call on the pool that starts at once and is awaited later, so that the
// caller can go on meanwhile. Wait() must be called, once, from the
// executor given to Start, before anything the call uses goes away.
template <typename R>
class PoolCall {
 public:
  template <typename F, typename Executor>
  static std::shared_ptr<PoolCall> Start(asio::thread_pool& pool, const Executor& ex, F fn) {
    auto call = std::make_shared<PoolCall>(ex);
    asio::post(pool, [call, ex, fn = std::move(fn), work = asio::make_work_guard(ex)]() mutable {
      R r = fn();
      asio::post(ex, [call, r = std::move(r)]() mutable {
        call->result_.emplace(std::move(r));
        call->done_.cancel();
      });
    });
    return call;
  }
  template <typename Executor>
  explicit PoolCall(const Executor& ex) : done_(ex, asio::steady_timer::time_point::max()) {}

  Task<R> Wait() {
    while (!result_) co_await done_.async_wait(kTuple);
    co_return std::move(*result_);
  }

 private:
  std::optional<R> result_;
  asio::steady_timer done_;
};

// Calls on_expire on the strand when the time runs out before the object
// goes away; used to bound connects, accepts, handshakes and farewells.
class Deadline {
 public:
  template <typename F>
  Deadline(const Strand& strand, Clock::duration d, F on_expire)
      : alive_(std::make_shared<bool>(true)), timer_(strand, d) {
    timer_.async_wait([alive = alive_, f = std::move(on_expire)](const error_code& ec) mutable {
      if (!ec && *alive) {
        *alive = false;
        f();
      }
    });
  }
  ~Deadline() {
    *alive_ = false;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::shared_ptr<bool> alive_;
  asio::steady_timer timer_;
};

// Hands a connection's writing to one coroutine at a time, first come first
// served, so replies and TLS records leave in the order they were made.
class WriteLock {
 public:
  Task<void> Acquire() {
    if (!held_) {
      held_ = true;
      co_return;
    }
    auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  asio::steady_timer::time_point::max());
    waiters_.push_back(t);
    co_await t->async_wait(kTuple);  // woken by Release, which hands the lock over
  }
  void Release() {
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    auto t = std::move(waiters_.front());
    waiters_.pop_front();
    t->cancel();
  }

 private:
  bool held_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// A byte buffer that is not zeroed on growth.
struct Buffer {
  Buffer() = default;
  Buffer(Buffer&& o) noexcept : data(std::move(o.data)), cap(std::exchange(o.cap, 0)) {}
  Buffer& operator=(Buffer&& o) noexcept {
    data = std::move(o.data);
    cap = std::exchange(o.cap, 0);
    return *this;
  }
  std::unique_ptr<char[]> data;
  std::size_t cap = 0;
  void Reserve(std::size_t n) {
    if (n > cap) {
      data.reset(new char[n]);
      cap = n;
    }
  }
};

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

// A TCP connection, plain or TLS. TLS reads go straight to the socket; what
// OpenSSL writes collects in a memory BIO and leaves in one send, so a large
// write is many records but few syscalls.
class Conn {
 public:
  explicit Conn(tcp::socket sock) : sock_(std::move(sock)) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  tcp::socket& sock() { return sock_; }
  bool tls() const { return ssl_ != nullptr; }
  // The TLS stream ended with a TCP close but no close_notify.
  bool unclean_eof() const { return unclean_eof_; }

  // The server side of a TLS handshake. A control connection (`bulk` false)
  // tags the sessions it hands out with `tag`; a data connection (`bulk`,
  // tuned for throughput) must resume a session with that tag.
  Task<base::Status> StartTLS(SSL_CTX* ctx, bool bulk, const std::string& tag) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) co_return TLSError("TLS setup", SSL_ERROR_SSL);
    tag_ = tag;
    if (!bulk) SetSessionTag(ssl_, &tag_);
    error_code ec;
    sock_.non_blocking(true, ec);
    BIO* rbio = BIO_new_socket(static_cast<int>(sock_.native_handle()), BIO_NOCLOSE);
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio, wbio_);
    // On the control connection a peer that closes without close_notify
    // ends the stream like one that sends it. On a data connection the
    // difference is kept: an upload cut short must not pass for a whole one.
    if (!bulk) SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (bulk) {
      SSL_set_default_read_buffer_len(ssl_, 256 << 10);
      SSL_set_read_ahead(ssl_, 1);
      // Data connections resume the control connection's session; tickets
      // of their own would never be used.
      SSL_set_num_tickets(ssl_, 0);
    } else {
      SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    }
    SSL_set_accept_state(ssl_);
    while (true) {
      ERR_clear_error();
      int rc = SSL_do_handshake(ssl_);
      int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      base::Status st = co_await Flush();
      if (!st.ok()) co_return st;
      if (rc == 1) {
        if (!bulk) {
          TagSession(ssl_, tag_);
        } else if (!ResumedTaggedSession(ssl_, tag_)) {
          co_return base::Error(kErrNotResumed);
        }
        co_return base::OkStatus();
      }
      if (err != SSL_ERROR_WANT_READ) co_return TLSError("TLS handshake", err);
      // Acknowledge at once: clients that write their handshake in small
      // pieces without TCP_NODELAY would otherwise wait for our delayed ACK
      // (40 ms per data connection).
      int one = 1;
      ::setsockopt(static_cast<int>(sock_.native_handle()), IPPROTO_TCP, TCP_QUICKACK, &one,
                   sizeof(one));
      auto [wec] = co_await sock_.async_wait(tcp::socket::wait_read, kTuple);
      if (wec) co_return NetError("TLS handshake", wec);
    }
  }

  // Up to len bytes; 0 at the end of the stream.
  Task<base::Result<std::size_t>> ReadSome(char* buf, std::size_t len) {
    if (ssl_ == nullptr) {
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf, len), kTuple);
      if (ec == asio::error::eof) co_return std::size_t{0};
      if (ec) co_return NetError("read", ec);
      co_return n;
    }
    int want = static_cast<int>(std::min<std::size_t>(len, 1 << 30));
    while (true) {
      ERR_clear_error();
      int n = SSL_read(ssl_, buf, want);
      int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
      int sys_errno = errno;
      if (BIO_ctrl_pending(wbio_) > 0) {
        base::Status st = co_await Flush();
        if (!st.ok()) co_return st;
      }
      if (n > 0) co_return static_cast<std::size_t>(n);
      if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
      if ((err == SSL_ERROR_SSL &&
           ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
          (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && sys_errno == 0)) {
        // The peer closed TCP without close_notify.
        ERR_clear_error();
        unclean_eof_ = true;
        co_return std::size_t{0};
      }
      if (err == SSL_ERROR_WANT_READ) {
        auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, kTuple);
        if (ec) co_return NetError("read", ec);
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (sys_errno == 0) co_return std::size_t{0};
        co_return base::ErrnoError("read", sys_errno);
      }
      co_return TLSError("read", err);
    }
  }

  Task<base::Status> Write(std::string_view data) {
    if (ssl_ == nullptr) co_return co_await WriteRaw(data.data(), data.size());
    std::size_t off = 0;
    while (off < data.size()) {
      ERR_clear_error();
      int n = SSL_write(ssl_, data.data() + off,
                        static_cast<int>(std::min<std::size_t>(data.size() - off, 1 << 30)));
      if (n <= 0) co_return TLSError("write", SSL_get_error(ssl_, n));
      off += static_cast<std::size_t>(n);
    }
    co_return co_await Flush();
  }

  // Sends close_notify (the peer's reply is not waited for).
  Task<void> ShutdownTLS() {
    if (ssl_ == nullptr) co_return;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    (void)co_await Flush();
  }

  void Close() {
    error_code ec;
    sock_.close(ec);
  }

 private:
  Task<base::Status> Flush() {
    std::size_t n = BIO_ctrl_pending(wbio_);
    if (n == 0) co_return base::OkStatus();
    Buffer buf = std::move(spare_);
    buf.Reserve(n);
    int got = BIO_read(wbio_, buf.data.get(), static_cast<int>(n));
    base::Status st;
    if (got > 0) st = co_await WriteRaw(buf.data.get(), static_cast<std::size_t>(got));
    if (buf.cap > spare_.cap) spare_ = std::move(buf);
    co_return st;
  }

  Task<base::Status> WriteRaw(const char* p, std::size_t n) {
    co_await lock_.Acquire();
    auto [ec, written] = co_await asio::async_write(sock_, asio::buffer(p, n), kTuple);
    lock_.Release();
    if (ec) co_return NetError("write", ec);
    co_return base::OkStatus();
  }

  tcp::socket sock_;
  SSL* ssl_ = nullptr;
  BIO* wbio_ = nullptr;  // owned by ssl_
  std::string tag_;
  bool unclean_eof_ = false;
  WriteLock lock_;
  Buffer spare_;
};

void SetSocketOptions(tcp::socket& s, bool control) {
  int fd = static_cast<int>(s.native_handle());
  int one = 1;
  // Every write is a whole reply or a large chunk; waiting for the peer's
  // delayed ACK (Nagle) would only add 40 ms to small files and replies.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (control) {
    // The urgent byte some clients send with ABOR must stay in the stream.
    ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof(one));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  } else {
    int size = kSocketBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // A peer that vanished mid-transfer is found within about two minutes,
    // also where the idle limit is off.
    int idle = 60, interval = 15, count = 4;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
  }
}

// Telnet commands (IAC sequences) that clients put around ABOR are no part
// of the command.
std::string StripTelnet(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c != 0xff) {
      out.push_back(line[i]);
      continue;
    }
    if (i + 1 >= line.size()) break;
    unsigned char op = static_cast<unsigned char>(line[i + 1]);
    if (op == 0xff) {
      out.push_back(line[i]);
      ++i;
    } else if (op >= 0xfb && op <= 0xfe) {
      i += 2;  // WILL/WONT/DO/DONT and their option
    } else {
      ++i;
    }
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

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
  const std::shared_ptr<PortAllocator>& ports() const { return ports_; }
  const std::shared_ptr<PassiveQuota>& passive_quota() const { return passive_quota_; }
  // Whether a shortage of passive ports may be logged now (once a minute).
  bool MayLogPortShortage();
  const std::string& public_ip() const { return public_ip_; }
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
  // One event loop per connection thread, each run by exactly one thread:
  // a session stays on its loop, so its steps never hand over between threads
  // (every hand-over is a wake-up). The first loop also accepts.
  asio::io_context ioc_{1};
  std::vector<std::unique_ptr<asio::io_context>> more_ioc_;
  std::size_t next_ioc_ = 0;  // round robin over the loops; accept loop only
  std::size_t Loops() const { return more_ioc_.size() + 1; }
  asio::io_context& Loop(std::size_t i) { return i == 0 ? ioc_ : *more_ioc_[i - 1]; }
  std::unique_ptr<asio::thread_pool> pool_;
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
// are used only on the strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* srv, uint32_t id, Strand strand, tcp::socket sock, std::string remote,
          std::shared_ptr<void> hold)
      : srv_(srv),
        set_(srv->settings()),
        id_(id),
        remote_(std::move(remote)),
        hold_(std::move(hold)),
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

  Task<void> Send(int code, std::string_view text) {
    (void)co_await ctrl_.Write(FormatReply(code, text));
  }
  // The reply for a file-system error.
  //
  // Note for this file: GCC 12 destroys some temporaries inside a co_await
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

  // Transfers run beside the control loop, so that ABOR and STAT are heard.
  void StartTransfer(Handler fn, std::string arg);
  Task<void> WaitTransfer() {
    while (transfer_active_) co_await transfer_done_.async_wait(kTuple);
  }
  // Replies and returns false when no transfer may start now.
  Task<bool> DataReady();
  Task<base::Result<std::shared_ptr<Conn>>> OpenData();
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
  Task<void> PassiveFailed(const base::Status& st);
  Task<void> EndData(Conn& conn);
  Task<base::Status> SendData(Conn& conn, File& file, int64_t offset, bool& file_error);
  Task<base::Status> ReceiveData(Conn& conn, Upload& up, std::optional<int64_t> announced,
                                 int64_t offset, bool& file_error);
  void AbandonUpload(Upload& up, const base::Status& err);
  Task<void> Store(std::string path, int flags, int64_t offset, bool unique);
  Task<void> Listing(std::string_view kind, std::string arg);
  Task<void> FinishTransfer(const std::shared_ptr<File>& file, base::Status st, bool file_error,
                            std::string_view ok_text);
  Task<void> AuthTLS(std::string mech);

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

  Server::Impl* const srv_;
  const Settings& set_;
  const uint32_t id_;
  std::string remote_;
  std::string local_;
  asio::ip::address remote_ip_;
  asio::ip::address local_ip_;
  std::shared_ptr<void> hold_;

  std::shared_ptr<ClientHandle> client_;
  // Marks this control connection's TLS sessions; protected data
  // connections must resume one of them.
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
  int64_t xfer_bytes_ = 0;
  // The byte count the idle watch last saw: a transfer moving no bytes is idle.
  int64_t watched_bytes_ = 0;
  asio::steady_timer transfer_done_;
};

namespace {

enum Flags : unsigned {
  kNone = 0,
  kLogin = 1,     // only after sign-in
  kArg = 2,       // needs an argument
  kTransfer = 4,  // runs as the session's transfer
};

}  // namespace

struct Command {
  std::string_view name;
  Session::Handler fn;
  unsigned flags;
};

const Command Session::kCommands[] = {
    {"USER", &Session::CmdUser, kArg},
    {"PASS", &Session::CmdPass, kNone},
    {"QUIT", &Session::CmdQuit, kNone},
    {"REIN", &Session::CmdRein, kNone},
    {"AUTH", &Session::CmdAuth, kArg},
    {"PBSZ", &Session::CmdPbsz, kArg},
    {"PROT", &Session::CmdProt, kArg},
    {"FEAT", &Session::CmdFeat, kNone},
    {"OPTS", &Session::CmdOpts, kArg},
    {"SYST", &Session::CmdSyst, kNone},
    {"NOOP", &Session::CmdNoop, kNone},
    {"HELP", &Session::CmdHelp, kNone},
    {"PWD", &Session::CmdPwd, kLogin},
    {"XPWD", &Session::CmdPwd, kLogin},
    {"CWD", &Session::CmdCwd, kLogin | kArg},
    {"XCWD", &Session::CmdCwd, kLogin | kArg},
    {"CDUP", &Session::CmdCdup, kLogin},
    {"XCUP", &Session::CmdCdup, kLogin},
    {"TYPE", &Session::CmdType, kLogin | kArg},
    {"MODE", &Session::CmdMode, kLogin | kArg},
    {"STRU", &Session::CmdStru, kLogin | kArg},
    {"PASV", &Session::CmdPasv, kLogin},
    {"EPSV", &Session::CmdEpsv, kLogin},
    {"PORT", &Session::CmdPort, kLogin | kArg},
    {"EPRT", &Session::CmdEprt, kLogin | kArg},
    {"LIST", &Session::CmdList, kLogin | kTransfer},
    {"NLST", &Session::CmdNlst, kLogin | kTransfer},
    {"MLSD", &Session::CmdMlsd, kLogin | kTransfer},
    {"MLST", &Session::CmdMlst, kLogin},
    {"RETR", &Session::CmdRetr, kLogin | kArg | kTransfer},
    {"STOR", &Session::CmdStor, kLogin | kArg | kTransfer},
    {"APPE", &Session::CmdAppe, kLogin | kArg | kTransfer},
    {"STOU", &Session::CmdStou, kLogin | kTransfer},
    {"REST", &Session::CmdRest, kLogin | kArg},
    {"SIZE", &Session::CmdSize, kLogin | kArg},
    {"MDTM", &Session::CmdMdtm, kLogin | kArg},
    {"MFMT", &Session::CmdMfmt, kLogin | kArg},
    {"DELE", &Session::CmdDele, kLogin | kArg},
    {"RMD", &Session::CmdRmd, kLogin | kArg},
    {"XRMD", &Session::CmdRmd, kLogin | kArg},
    {"MKD", &Session::CmdMkd, kLogin | kArg},
    {"XMKD", &Session::CmdMkd, kLogin | kArg},
    {"RNFR", &Session::CmdRnfr, kLogin | kArg},
    {"RNTO", &Session::CmdRnto, kLogin | kArg},
    {"ABOR", &Session::CmdAbor, kLogin},
    {"STAT", &Session::CmdStat, kLogin},
    {"ALLO", &Session::CmdAllo, kLogin},
    {"SITE", &Session::CmdSite, kLogin | kArg},
};

const Command* Session::FindCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Session: connection life

void ClientHandle::Close() {
  base::MutexLock lock(mu_);
  // The session stays attached until it has let go of the server, so the
  // strand it posts to is alive here.
  if (auto s = session_.lock()) s->PostClose();
}

Task<void> Session::Run() {
  auto self = shared_from_this();
  client_->Attach(self);
  co_await Converse();
  CloseNow();
  co_await WaitTransfer();
  idle_timer_.cancel();
  std::shared_ptr<ClientContext> client = client_;
  srv_->driver()->ClientDisconnected(client);
  client_->Detach();
  srv_->Forget(id_);
}

void Session::CloseNow() {
  closed_ = true;
  pasv_timer_.cancel();
  ctrl_.Close();
  if (data_) data_->Close();
  ClearDataSetup();
  idle_timer_.cancel();
}

Task<void> Session::Converse() {
  SetSocketOptions(ctrl_.sock(), true);
  auto self = shared_from_this();
  std::shared_ptr<ClientContext> client = client_;
  auto welcome = srv_->driver()->ClientConnected(client);
  if (set_.tls_required == TLSRequirement::kImplicitEncryption) {
    auto ctx = TLS();
    if (!ctx.ok()) {
      srv_->log().Error("TLS is not available", {{"error", ctx.status().message()}});
      co_return;
    }
    Deadline deadline(strand_, set_.connection_timeout, [this] { ctrl_.Close(); });
    base::Status st = co_await ctrl_.StartTLS(ctx->get(), false, tls_tag_);
    if (!st.ok()) {
      srv_->log().Warn("TLS handshake failed", {{"remote", remote_}, {"error", st.message()}});
      co_return;
    }
  }
  if (!welcome.ok()) {
    co_await Send(421, welcome.status().message());
    co_return;
  }
  co_await Send(220, *welcome);
  last_activity_ = Clock::now();
  asio::co_spawn(
      strand_, [self]() -> Task<void> { co_await self->Watchdog(); }, srv_->Completion("idle"));
  while (!closed_ && !quit_) {
    std::string line;
    bool eof = false;
    base::Status st = co_await ReadLine(line, eof);
    if (!st.ok()) {
      if (!closed_ && rlen_ == kMaxLineLength) {
        srv_->log().Warn("Control line too long", {{"remote", remote_}});
        co_await Send(500, "Command line too long");
      }
      co_return;
    }
    if (eof) co_return;
    last_activity_ = Clock::now();
    co_await Handle(std::move(line));
  }
}

Task<base::Status> Session::ReadLine(std::string& line, bool& eof) {
  while (true) {
    char* nl = static_cast<char*>(memchr(rbuf_, '\n', rlen_));
    if (nl != nullptr) {
      std::size_t n = static_cast<std::size_t>(nl - rbuf_);
      std::string_view raw(rbuf_, n);
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      line = StripTelnet(raw);
      std::memmove(rbuf_, nl + 1, rlen_ - n - 1);
      rlen_ -= n + 1;
      co_return base::OkStatus();
    }
    if (rlen_ == kMaxLineLength) co_return base::Error("control line too long");
    auto got = co_await ctrl_.ReadSome(rbuf_ + rlen_, kMaxLineLength - rlen_);
    if (!got.ok()) co_return got.status();
    if (*got == 0) {
      eof = true;
      co_return base::OkStatus();
    }
    rlen_ += *got;
  }
}

Task<void> Session::Watchdog() {
  // Beyond a century the clock arithmetic could overflow; that is forever too.
  constexpr Clock::duration kForever = std::chrono::hours(24 * 365 * 100);
  auto idle = std::min<Clock::duration>(set_.idle_timeout, kForever);
  auto login = std::min<Clock::duration>(set_.login_timeout, kForever);
  while (!closed_) {
    auto wake = last_activity_ + idle;
    if (!logged_in_) wake = std::min(wake, signed_out_since_ + login);
    idle_timer_.expires_at(wake);
    co_await idle_timer_.async_wait(kTuple);
    if (closed_) co_return;
    if (!logged_in_ && Clock::now() >= signed_out_since_ + login) {
      srv_->log().Warn("Sign-in timeout",
                       {{"remote", remote_},
                        {"client_id", id_},
                        {"duration", static_cast<int64_t>(set_.login_timeout.count())}});
      co_await SendAndClose(421, "Sign-in timeout (" + std::to_string(set_.login_timeout.count()) +
                                     " seconds): closing control connection");
      co_return;
    }
    if (transfer_active_ && xfer_bytes_ != watched_bytes_) {
      // A transfer that moved bytes since the last look is activity; one
      // that moved none for a whole idle period is not.
      watched_bytes_ = xfer_bytes_;
      last_activity_ = Clock::now();
      continue;
    }
    if (Clock::now() < last_activity_ + idle) continue;
    srv_->log().Info("Client IDLE timeout",
                     {{"remote", remote_},
                      {"client_id", id_},
                      {"duration", static_cast<int64_t>(set_.idle_timeout.count())}});
    co_await SendAndClose(421, "Command timeout (" + std::to_string(set_.idle_timeout.count()) +
                                   " seconds): closing control connection");
    co_return;
  }
}

Task<void> Session::SendAndClose(int code, std::string text) {
  {
    // A client that does not read must not keep the connection open.
    Deadline deadline(strand_, std::chrono::seconds(5), [this] { CloseNow(); });
    co_await Send(code, std::move(text));
  }
  CloseNow();
}

Task<void> Session::Handle(std::string line) {
  if (!logged_in_ && ++commands_before_login_ > set_.max_commands_before_login) {
    srv_->log().Warn("Too many commands before sign-in", {{"remote", remote_}});
    co_await Send(421, "Too many commands before sign-in; closing control connection");
    CloseNow();
    co_return;
  }
  std::size_t sp = line.find(' ');
  std::string name = Upper(std::string_view(line).substr(0, sp));
  std::string arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);
  // Only ABOR and STAT are heard while a transfer runs; the rest wait for it.
  if (transfer_active_ && name != "ABOR" && name != "STAT") co_await WaitTransfer();
  if (closed_) co_return;
  const Command* cmd = FindCommand(name);
  if (cmd == nullptr) {
    std::string text = name.empty() ? "Empty command" : "Command not implemented: " + name;
    co_await Send(name.empty() ? 500 : 502, text);
    co_return;
  }
  if (HasForbiddenByte(arg)) {
    co_await Send(501, "CR, LF and NUL are not allowed in arguments");
    co_return;
  }
  if ((cmd->flags & kLogin) && !logged_in_) {
    co_await Send(530, "Please login with USER and PASS");
    co_return;
  }
  if ((cmd->flags & kArg) && arg.empty()) {
    co_await Send(501, "Missing argument");
    co_return;
  }
  if (name != "RNTO" && name != "RNFR") rename_from_.reset();
  if (cmd->flags & kTransfer) {
    StartTransfer(cmd->fn, std::move(arg));
    co_return;
  }
  co_await (this->*(cmd->fn))(std::move(arg));
}

void Session::StartTransfer(Handler fn, std::string arg) {
  transfer_active_ = true;
  abort_ = false;
  xfer_bytes_ = 0;
  watched_bytes_ = 0;
  // The transfer bounds its own wait for the data connection.
  ++pasv_gen_;
  pasv_timer_.cancel();
  auto self = shared_from_this();
  asio::co_spawn(
      strand_,
      [self, fn, arg = std::move(arg)]() mutable -> Task<void> {
        co_await (self.get()->*fn)(std::move(arg));
        self->data_.reset();
        self->transfer_active_ = false;
        self->transfer_done_.cancel();
      },
      srv_->Completion("transfer"));
}

// ---------------------------------------------------------------------------
// Data connections

Task<bool> Session::DataReady() {
  if (TLSRequired() && !prot_private_) {
    co_await Send(521, "Data connections must be encrypted: use PROT P");
    co_return false;
  }
  if (!pasv_ && !active_) {
    co_await Send(425, "Use PORT, EPRT, PASV or EPSV first");
    co_return false;
  }
  co_return true;
}

base::Status Session::OpenPassive(uint16_t& port) {
  ClearDataSetup();
  QuotaHold quota;
  if (const auto& q = srv_->passive_quota()) {
    auto hold = q->Take(Upper(user_));
    if (!hold) {
      return base::WithErrno(base::Error("the account holds " + std::to_string(q->limit()) +
                                         " passive listeners already"),
                             EDQUOT);
    }
    quota = std::move(*hold);
  }
  auto acc = std::make_unique<tcp::acceptor>(strand_);
  tcp::endpoint where(local_ip_, 0);
  auto bind = [&](uint16_t p) -> base::Status {
    error_code ec;
    if (acc->is_open()) acc->close(ec);
    acc->open(where.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(tcp::endpoint(local_ip_, p), ec);
    if (!ec) acc->listen(8, ec);
    if (ec) return NetError("passive port " + std::to_string(p), ec);
    return base::OkStatus();
  };
  if (srv_->ports()) {
    auto lease = srv_->ports()->Acquire(bind);
    if (!lease.ok()) return lease.status();
    pasv_lease_ = std::move(*lease);
  } else {
    VZ_RETURN_IF_ERROR(bind(0));
  }
  error_code ec;
  port = acc->local_endpoint(ec).port();
  if (ec) return NetError("passive port", ec);
  pasv_ = std::move(acc);
  pasv_quota_ = std::move(quota);
  ExpirePassiveLater();
  return base::OkStatus();
}

Task<void> Session::PassiveFailed(const base::Status& st) {
  if (base::ErrnoOf(st) == EDQUOT) {
    // The account's own doing: said once per session.
    if (!quota_logged_) {
      quota_logged_ = true;
      srv_->log().Warn("Passive listener limit of the account reached",
                       {{"remote", remote_}, {"user", user_}, {"error", st.message()}});
    }
    co_await Send(425, "Can't open passive connection: too many passive listeners open");
    co_return;
  }
  if (srv_->MayLogPortShortage()) {
    srv_->log().Error("Could not listen for a passive connection", {{"error", st.message()}});
  }
  co_await Send(425, "Can't open passive connection");
}

void Session::ExpirePassiveLater() {
  const uint64_t gen = ++pasv_gen_;
  pasv_timer_.expires_after(set_.connection_timeout);
  pasv_timer_.async_wait([weak = weak_from_this(), gen](const error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (self && self->pasv_gen_ == gen && !self->transfer_active_) self->ClearDataSetup();
  });
}

Task<base::Result<std::shared_ptr<Conn>>> Session::OpenData() {
  std::shared_ptr<Conn> conn;
  if (pasv_) {
    Deadline deadline(strand_, set_.connection_timeout, [this] {
      error_code ec;
      if (pasv_) pasv_->close(ec);
    });
    while (true) {
      if (!pasv_) co_return base::Error("data connection aborted");
      auto [ec, sock] = co_await pasv_->async_accept(kTuple);
      if (ec) {
        ClearDataSetup();
        co_return NetError("accepting the data connection", ec);
      }
      error_code pec;
      auto peer = sock.remote_endpoint(pec);
      if (!pec && Normalize(peer.address()) == remote_ip_) {
        conn = std::make_shared<Conn>(std::move(sock));
        break;
      }
      // Someone else raced to the passive port: never hand them the data.
      srv_->log().Warn("Data connection from a foreign address refused",
                       {{"remote", remote_}, {"data_remote", pec ? "" : EndpointText(peer)}});
      sock.close(pec);
    }
    ClearDataSetup();
  } else if (active_) {
    tcp::endpoint target = *active_;
    active_.reset();
    tcp::socket sock(strand_);
    error_code ec;
    sock.open(target.protocol(), ec);
    if (!ec && !set_.active_transfer_port_non_20) {
      sock.set_option(tcp::socket::reuse_address(true), ec);
      auto from = local_ip_.is_v4() == target.address().is_v4() ? local_ip_ : asio::ip::address();
      if (!ec) sock.bind(tcp::endpoint(from, 20), ec);
    }
    if (ec) co_return NetError("opening the data connection", ec);
    conn = std::make_shared<Conn>(std::move(sock));
    data_ = conn;
    Deadline deadline(strand_, set_.connection_timeout, [conn] { conn->Close(); });
    auto [cec] = co_await conn->sock().async_connect(target, kTuple);
    if (cec) co_return NetError("connecting to " + EndpointText(target), cec);
  } else {
    co_return base::Error("no data connection was set up");
  }
  data_ = conn;
  if (abort_ || closed_) co_return base::Error("transfer aborted");
  SetSocketOptions(conn->sock(), false);
  error_code ec;
  conn->sock().non_blocking(true, ec);
  if (prot_private_) {
    auto ctx = TLS();
    if (!ctx.ok()) co_return ctx.status();
    Deadline deadline(strand_, set_.connection_timeout, [conn] { conn->Close(); });
    base::Status st = co_await conn->StartTLS(ctx->get(), true, tls_tag_);
    if (!st.ok()) {
      if (base::Is(st, kErrNotResumed)) {
        srv_->log().Warn("Data connection without the control connection's TLS session refused",
                         {{"remote", remote_}});
      }
      co_return st;
    }
  }
  co_return conn;
}

Task<void> Session::EndData(Conn& conn) {
  if (conn.tls()) {
    // A peer that stopped reading can't hold the transfer's end.
    Deadline deadline(strand_, std::chrono::seconds(5), [&conn] { conn.Close(); });
    co_await conn.ShutdownTLS();
  }
  conn.Close();
}

Task<base::Status> Session::SendData(Conn& conn, File& file, int64_t offset, bool& file_error) {
  file_error = false;
  if (!conn.tls() && file.CanSendTo()) {
    int fd = static_cast<int>(conn.sock().native_handle());
    while (true) {
      // sendfile from the page cache is quick; the socket is non-blocking.
      auto n = file.SendTo(fd, offset, kSendfileChunk);
      if (!n.ok()) {
        int e = base::ErrnoOf(n.status());
        if (e == EAGAIN || e == EWOULDBLOCK) {
          auto [ec] = co_await conn.sock().async_wait(tcp::socket::wait_write, kTuple);
          if (ec) co_return NetError("sending", ec);
          continue;
        }
        // A failing socket shows as EPIPE/ECONNRESET; anything else is the file's.
        file_error = !(e == EPIPE || e == ECONNRESET || e == EBADF || e == ENOTCONN);
        co_return n.status();
      }
      if (*n == 0) co_return base::OkStatus();
      offset += static_cast<int64_t>(*n);
      xfer_bytes_ += static_cast<int64_t>(*n);
      if (abort_) co_return base::Error("transfer aborted");
    }
  }
  Buffer buf;
  buf.Reserve(kDownloadChunk);
  while (true) {
    auto pool_job = InPool([&file, p = buf.data.get(), offset] {
      return file.ReadAt(std::span<char>(p, kDownloadChunk), offset);
    });
    auto n = co_await std::move(pool_job);
    if (!n.ok()) {
      file_error = true;
      co_return n.status();
    }
    if (*n == 0) co_return base::OkStatus();
    if (abort_) co_return base::Error("transfer aborted");
    base::Status st = co_await conn.Write(std::string_view(buf.data.get(), *n));
    if (!st.ok()) co_return st;
    offset += static_cast<int64_t>(*n);
    xfer_bytes_ += static_cast<int64_t>(*n);
  }
}

Task<base::Status> Session::ReceiveData(Conn& conn, Upload& up, std::optional<int64_t> announced,
                                        int64_t offset, bool& file_error) {
  file_error = false;
  // Writes into the page cache are quick; done right here they spare two
  // thread wake-ups each and find the data still in this core's cache. A
  // write that blocks (the disk is behind, a network file system) would hold
  // every connection of this thread, so once one is slow the rest of the
  // transfer goes through the pool, with two buffers: the pool writes one
  // while the network fills the other. Writes stay in order: one starts only
  // after the one before it has ended.
  bool quick_writes = true;
  Buffer bufs[2];
  std::size_t cur = 0;
  std::shared_ptr<PoolCall<base::Result<std::size_t>>> writing;
  base::Status result = base::OkStatus();
  // A broken connection still leaves what it delivered in the file.
  base::Status net_error = base::OkStatus();
  bool eof = false;
  bool first = true;
  while (!eof) {
    Buffer& buf = bufs[cur];
    // Most uploads are small: the first buffer is too, and comes from the heap
    // rather than a mapping of its own.
    buf.Reserve(first ? kQuickWrite : kUploadBuffer);
    first = false;
    std::size_t have = 0;
    // Fill most of the buffer before handing it to the disk.
    while (have < buf.cap / 2) {
      auto n = co_await conn.ReadSome(buf.data.get() + have, buf.cap - have);
      if (!n.ok()) {
        net_error = n.status();
        eof = true;
        break;
      }
      if (*n == 0) {
        eof = true;
        break;
      }
      have += *n;
      xfer_bytes_ += static_cast<int64_t>(*n);
    }
    if (writing) {
      auto w = co_await writing->Wait();
      writing.reset();
      if (!w.ok()) {
        file_error = true;
        result = w.status();
        break;
      }
    }
    if (abort_) {
      result = base::Error("transfer aborted");
      break;
    }
    if (have == 0) break;
    if (!up.file) {
      base::Status st = Quick([&up] { return up.Open(); });
      if (!st.ok()) {
        file_error = true;
        result = st;
        break;
      }
    }
    auto write = [file = up.file.get(), p = buf.data.get(), have] {
      return file->Write(std::string_view(p, have));
    };
    if (have <= kQuickWrite || quick_writes) {
      auto started = Clock::now();
      auto w = Quick(write);
      if (!w.ok()) {
        file_error = true;
        result = w.status();
        break;
      }
      if (Clock::now() - started > kSlowWrite) quick_writes = false;
    } else {
      writing = StartInPool(write);
      cur ^= 1;
    }
  }
  // The buffers must outlive a write still running.
  if (writing) {
    auto w = co_await writing->Wait();
    if (result.ok() && !w.ok()) {
      file_error = true;
      result = w.status();
    }
  }
  if (result.ok() && net_error.ok() && conn.unclean_eof() &&
      !(announced && (*announced == xfer_bytes_ || *announced == offset + xfer_bytes_))) {
    // A TLS upload cut off by a plain TCP close can't be told from a whole
    // one unless its size was announced (ALLO): it is a failed transfer.
    net_error = base::Error("the data connection closed without TLS close_notify");
  }
  if (result.ok()) result = net_error;
  if (result.ok() && !up.file) {
    // An empty upload, ended cleanly: it empties the file.
    result = Quick([&up] { return up.Open(); });
    if (!result.ok()) file_error = true;
  }
  co_return result;
}

void Session::AbandonUpload(Upload& up, const base::Status& err) {
  Quick([&up, &err] {
    if (!up.file) {
      // The file it would have replaced, opened to append nothing, reports
      // the failed upload when it closes.
      auto f = up.fs->OpenFile(up.path, O_WRONLY | O_APPEND, 0);
      if (!f.ok()) return;
      up.file = std::move(*f);
    }
    up.file->TransferError(err);
    (void)up.file->Close();
  });
}

Task<void> Session::FinishTransfer(const std::shared_ptr<File>& file, base::Status st,
                                   bool file_error, std::string_view ok_text) {
  if (abort_) st = base::Error("transfer aborted");
  base::Status close_st = Quick([file, st] {
    if (!st.ok()) file->TransferError(st);
    return file->Close();
  });
  if (abort_) {
    co_await Send(426, "Connection closed; transfer aborted");
  } else if (!st.ok() && file_error) {
    co_await SendError(st, 451);
  } else if (!st.ok()) {
    co_await Send(426, "Connection closed; transfer aborted: " + st.message());
  } else if (!close_st.ok()) {
    co_await SendError(close_st, 451);
  } else {
    co_await Send(226, ok_text);
  }
}

// ---------------------------------------------------------------------------
// Commands: sign-in and session

Task<void> Session::CmdUser(std::string arg) {
  if (set_.tls_required == TLSRequirement::kMandatoryEncryption && !ctrl_.tls()) {
    co_await Send(530, "TLS is required: use AUTH TLS before signing in");
    co_return;
  }
  // A new sign-in replaces the old one, which ends here: a failed password
  // must not leave the earlier account signed in.
  SignOut();
  user_ = std::move(arg);
  user_given_ = true;
  co_await Send(331, "User name okay, need password");
}

Task<void> Session::CmdPass(std::string arg) {
  if (set_.tls_required == TLSRequirement::kMandatoryEncryption && !ctrl_.tls()) {
    co_await Send(530, "TLS is required: use AUTH TLS before signing in");
    co_return;
  }
  if (!user_given_) {
    co_await Send(503, "Login with USER first");
    co_return;
  }
  user_given_ = false;
  Driver* driver = srv_->driver();
  std::shared_ptr<ClientContext> client = client_;
  auto pool_job = InPool([driver, client, user = user_, pass = std::move(arg)] {
    return driver->AuthUser(client, user, pass);
  });
  auto fs = co_await std::move(pool_job);
  if (!fs.ok()) {
    if (++login_failures_ >= set_.max_login_failures) {
      co_await Send(530, fs.status().message());
      srv_->log().Warn("Too many failed sign-ins", {{"remote", remote_}});
      CloseNow();
      co_return;
    }
    co_await Send(530, fs.status().message());
    co_return;
  }
  fs_ = std::move(*fs);
  logged_in_ = true;
  login_failures_ = 0;
  cwd_.assign(1, '/');  // not = "/": g++ 12 warns (-Wrestrict) on that in a coroutine
  co_await Send(230, "Password ok, continue");
}

Task<void> Session::CmdQuit(std::string) {
  co_await Send(221, "Goodbye");
  quit_ = true;
}

void Session::SignOut() {
  const bool was_in = logged_in_;
  // A passive listener counts against the account it was opened for.
  ClearDataSetup();
  logged_in_ = false;
  fs_.reset();
  cwd_.assign(1, '/');  // not = "/": g++ 12 warns (-Wrestrict) on that
  if (!was_in) return;
  SignedOut();
  std::shared_ptr<ClientContext> client = client_;
  Quick([this, &client] { srv_->driver()->ClientSignedOut(client); });
}

Task<void> Session::CmdRein(std::string) {
  SignOut();
  user_given_ = false;
  user_.clear();
  rest_ = 0;
  allo_.reset();
  rename_from_.reset();
  co_await Send(220, "Service ready for new user");
}

Task<void> Session::CmdAuth(std::string arg) {
  std::string mech = Upper(arg);
  if (mech != "TLS" && mech != "TLS-C" && mech != "SSL" && mech != "TLS-P") {
    co_await Send(504, "Unsupported security mechanism");
    co_return;
  }
  if (ctrl_.tls()) {
    co_await Send(503, "TLS is already in use");
    co_return;
  }
  co_await AuthTLS(std::move(mech));
}

Task<void> Session::AuthTLS(std::string mech) {
  auto ctx = TLS();
  if (!ctx.ok()) {
    co_await Send(534, ctx.status().message());
    co_return;
  }
  co_await Send(234, "AUTH command ok. Expecting TLS Negotiation.");
  // Commands sent in the clear behind AUTH must not pass as protected ones.
  rlen_ = 0;
  Deadline deadline(strand_, set_.connection_timeout, [this] { CloseNow(); });
  base::Status st = co_await ctrl_.StartTLS(ctx->get(), false, tls_tag_);
  if (!st.ok()) {
    srv_->log().Warn("TLS handshake failed", {{"remote", remote_}, {"error", st.message()}});
    CloseNow();
    co_return;
  }
  pbsz_ = false;
  // Data protection starts with PROT P, whatever the mechanism's name: a
  // client that takes AUTH SSL for protected data gets a clear 521 at its
  // first transfer instead of a data connection waiting for a handshake.
  prot_private_ = false;
}

Task<void> Session::CmdPbsz(std::string arg) {
  if (!ctrl_.tls()) {
    co_await Send(503, "PBSZ needs a TLS control connection");
    co_return;
  }
  pbsz_ = true;
  co_await Send(200, "PBSZ=0");
}

Task<void> Session::CmdProt(std::string arg) {
  if (!ctrl_.tls()) {
    co_await Send(503, "PROT needs a TLS control connection");
    co_return;
  }
  std::string level = Upper(arg);
  if (level == "P") {
    prot_private_ = true;
    co_await Send(200, "PROT now Private");
  } else if (level == "C") {
    if (TLSRequired()) {
      // The client wants clear data: its transfers get a clear 521 until it
      // asks for PROT P, rather than a data connection that waits for a
      // handshake the client will never start.
      prot_private_ = false;
      co_await Send(534, "Data connections must be encrypted on this server");
      co_return;
    }
    prot_private_ = false;
    co_await Send(200, "PROT now Clear");
  } else {
    co_await Send(536, "PROT " + level + " is not supported");
  }
}

Task<void> Session::CmdFeat(std::string) {
  std::string text = "Features:\n";
  if (TLSRequired() || TLS().ok()) text += " AUTH TLS\n PBSZ\n PROT\n";
  text += " EPRT\n EPSV\n MDTM\n MFMT\n MLST " + FeatFacts(facts_) +
          "\n REST STREAM\n SIZE\n TVFS\n UTF8\nEnd";
  co_await Send(211, text);
}

Task<void> Session::CmdOpts(std::string arg) {
  std::size_t sp = arg.find(' ');
  std::string opt = Upper(std::string_view(arg).substr(0, sp));
  std::string value = sp == std::string::npos ? std::string() : arg.substr(sp + 1);
  if (opt == "UTF8" || opt == "UTF-8") {
    // Names are always UTF-8; switching it off changes nothing.
    co_await Send(200, "UTF8 set to on");
  } else if (opt == "MLST") {
    co_await Send(200, "MLST OPTS " + SetFacts(facts_, value));
  } else {
    co_await Send(501, "Unknown option " + opt);
  }
}

Task<void> Session::CmdSyst(std::string) { co_await Send(215, "UNIX Type: L8"); }
Task<void> Session::CmdNoop(std::string) { co_await Send(200, "NOOP ok"); }
Task<void> Session::CmdAllo(std::string arg) {
  // "ALLO size [R record]": the size is kept to judge how the next upload ends.
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(arg.c_str(), &end, 10);
  if (!arg.empty() && isdigit(static_cast<unsigned char>(arg[0])) && errno == 0 &&
      (*end == '\0' || *end == ' ')) {
    allo_ = v;
  } else {
    allo_.reset();
  }
  co_await Send(202, "No storage allocation necessary");
}

Task<void> Session::CmdHelp(std::string) {
  std::string text = "The following commands are recognized:\n";
  int col = 0;
  for (const Command& c : kCommands) {
    if (col == 0) text += " ";
    text += std::string(c.name) + std::string(6 - std::min<std::size_t>(c.name.size(), 5), ' ');
    if (++col == 8) {
      text += "\n";
      col = 0;
    }
  }
  if (col != 0) text += "\n";
  text += "Help OK";
  co_await Send(214, text);
}

Task<void> Session::CmdType(std::string arg) {
  std::string t = Upper(arg);
  // Every transfer is binary; "A" is accepted because clients ask for it.
  if (t == "I" || t == "L 8" || t == "A" || t == "A N") {
    co_await Send(200, "Type set to " + t.substr(0, 1));
  } else {
    co_await Send(504, "Type not supported: " + t);
  }
}

Task<void> Session::CmdMode(std::string arg) {
  if (Upper(arg) == "S") {
    co_await Send(200, "Mode set to S");
  } else {
    co_await Send(504, "Only stream mode is supported");
  }
}

Task<void> Session::CmdStru(std::string arg) {
  if (Upper(arg) == "F") {
    co_await Send(200, "Structure set to F");
  } else {
    co_await Send(504, "Only file structure is supported");
  }
}

Task<void> Session::CmdStat(std::string arg) {
  if (transfer_active_) {
    co_await Send(213, "Transferring " + xfer_path_ + ": " + std::to_string(xfer_bytes_) +
                           " bytes so far");
    co_return;
  }
  if (arg.empty()) {
    std::string text = set_.banner + " FTP server status:\n Connected to " + remote_ +
                       "\n Logged in as " + user_ + "\n TYPE: BINARY, MODE: STREAM" +
                       "\n Control connection: " + (ctrl_.tls() ? "TLS" : "plain") +
                       "\n Data connections: " + (prot_private_ ? "TLS" : "plain") +
                       "\nEnd of status";
    co_await Send(211, text);
    co_return;
  }
  co_await Listing("STAT", std::move(arg));
}

Task<void> Session::CmdSite(std::string arg) {
  if (set_.disable_site) {
    co_await Send(502, "SITE support is disabled");
    co_return;
  }
  std::size_t sp = arg.find(' ');
  std::string sub = Upper(std::string_view(arg).substr(0, sp));
  std::string rest = sp == std::string::npos ? std::string() : arg.substr(sp + 1);
  auto fs = fs_;
  base::Status st;
  if (sub == "MKDIR" && !rest.empty()) {
    auto pool_job = InPool([fs, p = Abs(rest)] { return fs->MkdirAll(p, 0755); });
    st = co_await std::move(pool_job);
  } else if (sub == "RMDIR" && !rest.empty()) {
    auto pool_job = InPool([fs, p = Abs(rest)] { return fs->RemoveAll(p); });
    st = co_await std::move(pool_job);
  } else if (sub == "CHMOD" || sub == "CHOWN") {
    std::size_t sp2 = rest.find(' ');
    if (sp2 == std::string::npos) {
      co_await Send(501, "Usage: SITE " + sub + " <value> <path>");
      co_return;
    }
    std::string value = rest.substr(0, sp2);
    std::string path = Abs(rest.substr(sp2 + 1));
    if (sub == "CHMOD") {
      char* end = nullptr;
      unsigned long mode = strtoul(value.c_str(), &end, 8);
      if (value.empty() || *end != '\0' || mode > 07777) {
        co_await Send(501, "Invalid mode");
        co_return;
      }
      st = Quick([fs, path, mode] { return fs->Chmod(path, static_cast<uint32_t>(mode)); });
    } else {
      int uid = -1, gid = -1;
      if (sscanf(value.c_str(), "%d:%d", &uid, &gid) < 1) {
        co_await Send(501, "Invalid owner");
        co_return;
      }
      st = Quick([fs, path, uid, gid] { return fs->Chown(path, uid, gid); });
    }
  } else {
    co_await Send(501, "Unknown SITE command");
    co_return;
  }
  if (!st.ok()) {
    co_await SendError(st);
  } else {
    co_await Send(200, "SITE " + sub + " command successful");
  }
}

// ---------------------------------------------------------------------------
// Commands: folders and files

Task<void> Session::CmdPwd(std::string) {
  co_await Send(257, QuotePath(cwd_) + " is the current directory");
}

Task<void> Session::CmdCwd(std::string arg) {
  std::string path = Abs(arg);
  auto info = Quick([fs = fs_, path] { return fs->Stat(path); });
  if (!info.ok()) {
    co_await SendError(info.status());
  } else if (!info->IsDir()) {
    co_await Send(550, path + ": not a directory");
  } else {
    cwd_ = path;
    co_await Send(250, "CD worked on " + path);
  }
}

Task<void> Session::CmdCdup(std::string) { co_await CmdCwd(".."); }

Task<void> Session::CmdSize(std::string arg) {
  std::string path = Abs(arg);
  auto info = Quick([fs = fs_, path] { return fs->Stat(path); });
  if (!info.ok()) {
    co_await SendError(info.status());
  } else if (!info->IsRegular()) {
    co_await Send(550, path + ": not a regular file");
  } else {
    co_await Send(213, std::to_string(info->size));
  }
}

Task<void> Session::CmdMdtm(std::string arg) {
  std::string path = Abs(arg);
  auto info = Quick([fs = fs_, path] { return fs->Stat(path); });
  if (!info.ok()) {
    co_await SendError(info.status());
  } else {
    co_await Send(213, FormatTime14(info->mtime));
  }
}

Task<void> Session::CmdMfmt(std::string arg) {
  std::size_t sp = arg.find(' ');
  auto when = ParseTime14(std::string_view(arg).substr(0, sp));
  if (sp == std::string::npos || !when) {
    co_await Send(501, "Usage: MFMT YYYYMMDDHHMMSS path");
    co_return;
  }
  std::string path = Abs(arg.substr(sp + 1));
  base::Status st = Quick([fs = fs_, path, t = *when] { return fs->Chtimes(path, t, t); });
  if (!st.ok()) {
    co_await SendError(st);
  } else {
    co_await Send(213, "Modify=" + FormatTime14(*when) + "; " + path);
  }
}

Task<void> Session::CmdDele(std::string arg) {
  std::string path = Abs(arg);
  base::Status st = Quick([fs = fs_, path]() -> base::Status {
    auto info = fs->Lstat(path);
    if (!info.ok()) return info.status();
    if (info->IsDir()) return base::ErrnoError(path, EISDIR);
    return fs->Remove(path);
  });
  if (!st.ok()) {
    co_await SendError(st);
  } else {
    co_await Send(250, "Removed file " + path);
  }
}

Task<void> Session::CmdRmd(std::string arg) {
  std::string path = Abs(arg);
  base::Status st = Quick([fs = fs_, path]() -> base::Status {
    auto info = fs->Lstat(path);
    if (!info.ok()) return info.status();
    if (!info->IsDir()) return base::ErrnoError(path, ENOTDIR);
    return fs->Remove(path);
  });
  if (!st.ok()) {
    co_await SendError(st);
  } else {
    co_await Send(250, "Removed directory " + path);
  }
}

Task<void> Session::CmdMkd(std::string arg) {
  std::string path = Abs(arg);
  base::Status st = Quick([fs = fs_, path] { return fs->Mkdir(path, 0755); });
  if (!st.ok()) {
    co_await SendError(st);
  } else {
    co_await Send(257, QuotePath(path) + " created");
  }
}

Task<void> Session::CmdRnfr(std::string arg) {
  std::string path = Abs(arg);
  auto info = Quick([fs = fs_, path] { return fs->Lstat(path); });
  if (!info.ok()) {
    rename_from_.reset();
    co_await SendError(info.status());
    co_return;
  }
  rename_from_ = path;
  co_await Send(350, "Ready for RNTO");
}

Task<void> Session::CmdRnto(std::string arg) {
  if (!rename_from_) {
    co_await Send(503, "RNFR is needed first");
    co_return;
  }
  std::string from = std::move(*rename_from_);
  rename_from_.reset();
  std::string to = Abs(arg);
  base::Status st = Quick([fs = fs_, from, to] { return fs->Rename(from, to); });
  if (!st.ok()) {
    co_await SendError(st);
  } else {
    co_await Send(250, "Renamed " + from + " to " + to);
  }
}

Task<void> Session::CmdRest(std::string arg) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(arg.c_str(), &end, 10);
  if (arg.empty() || *end != '\0' || errno != 0 || v < 0 || arg[0] == '+' || arg[0] == '-') {
    co_await Send(501, "Invalid restart position");
    co_return;
  }
  rest_ = v;
  co_await Send(350, "Restarting at " + std::to_string(v) + ". Send STOR or RETR");
}

Task<void> Session::CmdAbor(std::string) {
  if (transfer_active_) {
    abort_ = true;
    if (data_) data_->Close();
    ClearDataSetup();
    co_await WaitTransfer();  // the transfer answers 426 first
    co_await Send(226, "ABOR command successful");
    co_return;
  }
  ClearDataSetup();
  co_await Send(225, "No transfer to abort");
}

// ---------------------------------------------------------------------------
// Commands: data connections

Task<void> Session::CmdPasv(std::string) {
  if (epsv_all_) {
    co_await Send(500, "Only EPSV is allowed after EPSV ALL");
    co_return;
  }
  std::string host = srv_->public_ip();
  if (host.empty()) {
    if (!local_ip_.is_v4()) {
      co_await Send(500, "PASV is for IPv4; use EPSV");
      co_return;
    }
    host = local_ip_.to_string();
  }
  uint16_t port = 0;
  base::Status st = OpenPassive(port);
  if (!st.ok()) {
    co_await PassiveFailed(st);
    co_return;
  }
  co_await Send(227, "Entering Passive Mode " + FormatPasv(host, port));
}

Task<void> Session::CmdEpsv(std::string arg) {
  std::string a = Upper(arg);
  if (a == "ALL") {
    epsv_all_ = true;
    co_await Send(200, "EPSV ALL ok");
    co_return;
  }
  if (!a.empty() && a != (local_ip_.is_v4() ? "1" : "2")) {
    std::string text = std::string("Network protocol not supported, use (") +
                       (local_ip_.is_v4() ? "1" : "2") + ")";
    co_await Send(522, text);
    co_return;
  }
  uint16_t port = 0;
  base::Status st = OpenPassive(port);
  if (!st.ok()) {
    co_await PassiveFailed(st);
    co_return;
  }
  co_await Send(229, "Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
}

Task<void> Session::CmdPort(std::string arg) {
  if (epsv_all_) {
    co_await Send(500, "Only EPSV is allowed after EPSV ALL");
    co_return;
  }
  auto hp = ParsePortArg(arg);
  if (!hp) {
    co_await Send(501, "Invalid PORT argument");
    co_return;
  }
  // Shares the checks with EPRT.
  std::string eprt = "|1|" + hp->host + "|" + std::to_string(hp->port) + "|";
  co_await CmdEprt(std::move(eprt));
}

Task<void> Session::CmdEprt(std::string arg) {
  if (epsv_all_) {
    co_await Send(500, "Only EPSV is allowed after EPSV ALL");
    co_return;
  }
  auto hp = ParseEprtArg(arg);
  if (!hp) {
    co_await Send(501, "Invalid EPRT argument");
    co_return;
  }
  error_code ec;
  auto addr = Normalize(asio::ip::make_address(hp->host, ec));
  // No bounce: data goes only to the client itself, never to a privileged port.
  if (ec || addr != remote_ip_ || hp->port < 1024) {
    srv_->log().Warn("Refused a data address other than the client's",
                     {{"remote", remote_}, {"target", hp->host}, {"port", hp->port}});
    co_await Send(500, "Illegal PORT command: only the client's own address is allowed");
    co_return;
  }
  ClearDataSetup();
  active_ = tcp::endpoint(addr, hp->port);
  co_await Send(200, "PORT command successful");
}

// ---------------------------------------------------------------------------
// Commands: transfers

Task<void> Session::CmdRetr(std::string arg) {
  std::string path = Abs(arg);
  int64_t offset = std::exchange(rest_, 0);
  if (!co_await DataReady()) co_return;
  using Opened = std::pair<std::shared_ptr<File>, FileInfo>;
  auto opened = Quick([fs = fs_, path, offset]() -> base::Result<Opened> {
    auto f = fs->Open(path);
    if (!f.ok()) return f.status();
    auto info = (*f)->Stat();
    base::Status bad;
    if (!info.ok()) {
      bad = info.status();
    } else if (!info->IsRegular()) {
      bad = base::ErrnoError(path + ": not a regular file", EISDIR);
    } else if (offset > info->size) {
      bad = base::ErrnoError(path + ": restart position beyond the end", EINVAL);
    }
    if (!bad.ok()) {
      (void)(*f)->Close();
      return bad;
    }
    return Opened{std::move(*f), std::move(*info)};
  });
  if (!opened.ok()) {
    co_await SendError(opened.status());
    co_return;
  }
  std::shared_ptr<File> file = std::move(opened->first);
  const int64_t size = opened->second.size;
  xfer_path_ = path;
  co_await Send(150, "Opening BINARY mode data connection for " + path + " (" +
                         std::to_string(size - offset) + " bytes)");
  auto conn = co_await OpenData();
  if (!conn.ok()) {
    (void)Quick([file, st = conn.status()] {
      file->TransferError(st);
      return file->Close();
    });
    if (abort_) {
      co_await Send(426, "Connection closed; transfer aborted");
    } else {
      co_await Send(425, "Can't open data connection: " + conn.status().message());
    }
    co_return;
  }
  bool file_error = false;
  base::Status st = co_await SendData(**conn, *file, offset, file_error);
  co_await EndData(**conn);
  co_await FinishTransfer(file, st, file_error, "Transfer complete");
}

Task<void> Session::CmdStor(std::string arg) {
  int64_t offset = std::exchange(rest_, 0);
  int flags = O_WRONLY | O_CREAT | (offset > 0 ? 0 : O_TRUNC);
  co_await Store(Abs(arg), flags, offset, false);
}

Task<void> Session::CmdAppe(std::string arg) {
  rest_ = 0;
  co_await Store(Abs(arg), O_WRONLY | O_CREAT | O_APPEND, 0, false);
}

Task<void> Session::CmdStou(std::string arg) {
  rest_ = 0;
  std::string base = arg.empty() ? "ftp.upload" : std::string(BaseName(CleanPath("/", arg)));
  if (base.empty()) base = "ftp.upload";
  co_await Store(Abs(base), O_WRONLY | O_CREAT | O_EXCL, 0, true);
}

Task<void> Session::Store(std::string path, int flags, int64_t offset, bool unique) {
  std::optional<int64_t> announced = std::exchange(allo_, std::nullopt);
  if (!co_await DataReady()) co_return;
  using Opened = std::pair<std::shared_ptr<File>, std::string>;
  auto opened = Quick([fs = fs_, path, flags, offset, unique]() -> base::Result<Opened> {
    if (flags & O_TRUNC) {
      // A new file is made now; an existing one is opened, and emptied,
      // only when data arrives (see Upload).
      auto f = fs->OpenFile(path, (flags & ~O_TRUNC) | O_EXCL, 0644);
      if (f.ok()) return Opened{std::move(*f), path};
      if (base::ErrnoOf(f.status()) != EEXIST) return f.status();
      return Opened{nullptr, path};
    }
    std::string name = path;
    for (int i = 0;; ++i) {
      if (i > 0) name = path + "." + std::to_string(i);
      auto f = fs->OpenFile(name, flags, 0644);
      if (!f.ok()) {
        if (unique && i < 100 && base::ErrnoOf(f.status()) == EEXIST) continue;
        return f.status();
      }
      if (offset > 0) {
        auto pos = (*f)->Seek(offset, SEEK_SET);
        if (!pos.ok()) {
          (*f)->TransferError(pos.status());
          (void)(*f)->Close();
          return pos.status();
        }
      }
      return Opened{std::move(*f), name};
    }
  });
  if (!opened.ok()) {
    co_await SendError(opened.status());
    co_return;
  }
  Upload up{fs_, opened->second, flags, std::move(opened->first)};
  const std::string name = up.path;
  xfer_path_ = name;
  if (unique) {
    co_await Send(150, "FILE: " + std::string(BaseName(name)));
  } else {
    co_await Send(150, "Opening BINARY mode data connection for " + name);
  }
  auto conn = co_await OpenData();
  if (!conn.ok()) {
    AbandonUpload(up, abort_ ? base::Error("transfer aborted") : conn.status());
    if (abort_) {
      co_await Send(426, "Connection closed; transfer aborted");
    } else {
      co_await Send(425, "Can't open data connection: " + conn.status().message());
    }
    co_return;
  }
  bool file_error = false;
  base::Status st = co_await ReceiveData(**conn, up, announced, offset, file_error);
  co_await EndData(**conn);
  if (!up.file) {
    // Nothing was written: the old file keeps its bytes. A file that could
    // not be opened has reported why itself.
    if (!file_error) AbandonUpload(up, abort_ ? base::Error("transfer aborted") : st);
    if (abort_) {
      co_await Send(426, "Connection closed; transfer aborted");
    } else if (file_error) {
      co_await SendError(st, 451);
    } else {
      co_await Send(426, "Connection closed; transfer aborted: " + st.message());
    }
    co_return;
  }
  std::string done = "Transfer complete";
  if (unique) done += " (unique file name: " + std::string(BaseName(name)) + ")";
  co_await FinishTransfer(up.file, st, file_error, done);
}

Task<void> Session::CmdList(std::string arg) { co_await Listing("LIST", std::move(arg)); }
Task<void> Session::CmdNlst(std::string arg) { co_await Listing("NLST", std::move(arg)); }
Task<void> Session::CmdMlsd(std::string arg) { co_await Listing("MLSD", std::move(arg)); }

Task<void> Session::Listing(std::string_view kind, std::string arg) {
  const bool mlsd = kind == "MLSD";
  const bool stat = kind == "STAT";
  std::string operand(mlsd ? std::string_view(arg) : ListOperand(arg));
  std::string path = Abs(operand);
  if (!stat && !co_await DataReady()) co_return;
  struct Entry {
    FileInfo info;
    std::string name;
  };
  // A file operand lists that one file; `dir` tells which it was.
  bool dir = true;
  auto pool_job = InPool([fs = fs_, path, mlsd, &dir]() -> base::Result<std::vector<Entry>> {
    auto info = fs->Stat(path);
    if (!info.ok()) return info.status();
    std::vector<Entry> out;
    if (!info->IsDir()) {
      if (mlsd) return base::ErrnoError(path + ": not a directory", ENOTDIR);
      dir = false;
      out.push_back(Entry{*info, std::string(BaseName(path))});
      return out;
    }
    auto list = fs->ReadDir(path);
    if (!list.ok()) return list.status();
    out.reserve(list->size());
    for (FileInfo& fi : *list) {
      // A name with a line break can't be framed in any listing.
      if (fi.name.empty() || fi.name == "." || fi.name == ".." || HasForbiddenByte(fi.name)) {
        continue;
      }
      if (fi.IsSymlink()) {
        // Show what the link leads to; a link that leads nowhere reachable is left out.
        auto target = fs->Stat(path == "/" ? "/" + fi.name : path + "/" + fi.name);
        if (!target.ok()) continue;
        target->name = fi.name;
        fi = std::move(*target);
      }
      std::string name = fi.name;
      out.push_back(Entry{std::move(fi), std::move(name)});
    }
    return out;
  });
  auto entries = co_await std::move(pool_job);
  if (!entries.ok()) {
    co_await SendError(entries.status());
    co_return;
  }
  auto now = std::chrono::system_clock::now();
  std::string text;
  std::string prefix;
  if (kind == "NLST" && !operand.empty()) {
    // Names of a named folder come with the folder, as other servers send
    // them; a named file is its own path as the client gave it, so that the
    // client can RETR each name it gets.
    prefix = operand;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (!dir) {
      (*entries)[0].name = prefix;
      prefix.clear();
    } else if (prefix != "/") {
      prefix += "/";
    }
  }
  for (const Entry& e : *entries) {
    if (stat) text += " ";
    if (mlsd) {
      text += MlsxLine(e.info, facts_, e.name);
    } else if (kind == "NLST") {
      text += prefix + e.name;
    } else {
      text += ListLine(e.info, e.name, now);
    }
    text += stat ? "\n" : "\r\n";
  }
  if (stat) {
    co_await Send(213, "Status of " + path + ":\n" + text + "End of status");
    co_return;
  }
  xfer_path_ = path;
  co_await Send(150, "Opening data connection for the listing of " + path);
  auto conn = co_await OpenData();
  if (!conn.ok()) {
    if (abort_) {
      co_await Send(426, "Connection closed; transfer aborted");
    } else {
      co_await Send(425, "Can't open data connection: " + conn.status().message());
    }
    co_return;
  }
  base::Status st = co_await (*conn)->Write(text);
  co_await EndData(**conn);
  if (abort_) {
    co_await Send(426, "Connection closed; transfer aborted");
  } else if (!st.ok()) {
    co_await Send(426, "Connection closed; transfer aborted: " + st.message());
  } else {
    co_await Send(226, "Closing data connection, sent " + std::to_string(text.size()) + " bytes");
  }
}

Task<void> Session::CmdMlst(std::string arg) {
  std::string path = Abs(arg);
  auto info = Quick([fs = fs_, path] { return fs->Stat(path); });
  if (!info.ok()) {
    co_await SendError(info.status());
    co_return;
  }
  co_await Send(250, "Listing " + path + "\n " + MlsxLine(*info, facts_, path) + "\nEnd");
}

// ---------------------------------------------------------------------------
// Server

base::Status Server::Impl::Listen(std::unique_ptr<Listener> listener) {
  {
    base::MutexLock lock(mu_);
    if (listening_ || stopping_) return base::Error("ftp engine: already listening");
  }
  auto got = driver_->GetSettings();
  if (!got.ok()) return base::Wrap(got.status(), "ftp engine settings");
  settings_ = std::move(*got);
  if (!listener) {
    auto fd = ListenSocket(settings_.listen_address);
    if (!fd.ok()) return fd.status();
    listener = NewTCPListener(*fd);
  }
  if (settings_.passive_ports) {
    auto r = *settings_.passive_ports;
    if (r.first < 1 || r.last > 65535 || r.first > r.last) {
      return base::Error("ftp engine: invalid passive port range " + std::to_string(r.first) +
                         "-" + std::to_string(r.last));
    }
    ports_ = PortAllocator::New(static_cast<uint16_t>(r.first), static_cast<uint16_t>(r.last));
  }
  int per_account = settings_.passive_listeners_per_account;
  if (per_account <= 0 && settings_.passive_ports) {
    // Half the range, so that one account's sessions leave the other half
    // to everyone else.
    per_account =
        std::max(1, (settings_.passive_ports->last - settings_.passive_ports->first + 2) / 2);
  }
  // Without a range the system's ports are many, and each session holds at
  // most one listener.
  if (per_account > 0) passive_quota_ = PassiveQuota::New(per_account);
  if (!settings_.public_host.empty()) {
    error_code ec;
    auto a = asio::ip::make_address_v4(settings_.public_host, ec);
    if (!ec) {
      public_ip_ = a.to_string();
    } else {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(tcp::v4(), settings_.public_host, "", ec);
      if (ec || results.empty()) {
        return base::Error("ftp engine: public host " + settings_.public_host +
                           " has no IPv4 address");
      }
      public_ip_ = results.begin()->endpoint().address().to_string();
    }
  }
  if (settings_.tls_required != TLSRequirement::kClearOrEncrypted) {
    auto ctx = driver_->GetTLSConfig();
    if (!ctx.ok()) return base::Wrap(ctx.status(), "ftp engine");
  }
  settings_.io_threads = std::max(1, settings_.io_threads);
  settings_.file_threads = std::max(1, settings_.file_threads);
  settings_.max_login_failures = std::max(1, settings_.max_login_failures);

  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  std::string addr;
  if (::getsockname(listener->fd(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    tcp::endpoint ep;
    std::memcpy(ep.data(), &ss, std::min<std::size_t>(len, ep.capacity()));
    ep.resize(len);
    addr = EndpointText(ep);
  }
  listen_wait_ = std::make_unique<asio::posix::stream_descriptor>(ioc_);
  error_code ec;
  listen_wait_->assign(listener->fd(), ec);
  if (ec) return NetError("ftp engine: watching the listener", ec);
  listener_ = std::move(listener);
  base::MutexLock lock(mu_);
  addr_ = addr;
  listening_ = true;
  return base::OkStatus();
}

base::Status Server::Impl::Start() {
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    base::MutexLock lock(mu_);
    if (!listening_) return base::Error("ftp engine: not listening");
    if (stopping_) return base::Error("ftp engine: stopped");
    if (started_) return base::OkStatus();
    started_ = true;
  }
  pool_ = std::make_unique<asio::thread_pool>(settings_.file_threads);
  for (int i = 1; i < settings_.io_threads; ++i) {
    more_ioc_.push_back(std::make_unique<asio::io_context>(1));
    // Makes the loop's reactor (and its descriptors) now, not with its first
    // client, so the server's descriptor count is steady from the start.
    asio::steady_timer reactor_now(*more_ioc_.back());
  }
  for (std::size_t i = 0; i < Loops(); ++i) work_.push_back(asio::make_work_guard(Loop(i)));
  asio::co_spawn(ioc_, AcceptLoop(), Completion("accept"));
  for (std::size_t i = 0; i < Loops(); ++i) {
    asio::io_context* ctx = &Loop(i);
    threads_.emplace_back([this, ctx] {
      while (true) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          log().Error("Engine task failed", {{"error", e.what()}});
        }
      }
    });
  }
  return base::OkStatus();
}

base::Status Server::Impl::Serve() {
  VZ_RETURN_IF_ERROR(Start());
  base::MutexLock lock(mu_);
  while (!stopped_) cv_.wait(mu_);
  return base::OkStatus();
}

base::Status Server::Impl::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  std::vector<std::shared_ptr<Session>> live;
  {
    base::MutexLock lock(mu_);
    if (stopping_) {
      while (!stopped_) cv_.wait(mu_);
      return base::OkStatus();
    }
    stopping_ = true;
    if (!started_) {
      stopped_ = true;
      if (listen_wait_) listen_wait_->release();
      listen_wait_.reset();
      listener_.reset();
      cv_.notify_all();
      return base::OkStatus();
    }
    for (auto& [id, weak] : sessions_) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  asio::post(ioc_, [this] {
    error_code ec;
    if (listen_wait_) listen_wait_->cancel(ec);
  });
  for (auto& s : live) s->PostClose();
  live.clear();
  {
    base::MutexLock lock(mu_);
    // Sessions end once their file calls return.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!sessions_.empty() && std::chrono::steady_clock::now() < until) {
      cv_.wait_until(mu_, until);
    }
  }
  work_.clear();
  for (std::size_t i = 0; i < Loops(); ++i) Loop(i).stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (pool_) pool_->join();
  if (listen_wait_) {
    listen_wait_->release();
    listen_wait_.reset();
  }
  listener_.reset();
  base::MutexLock lock(mu_);
  stopped_ = true;
  cv_.notify_all();
  return base::OkStatus();
}

bool Server::Impl::MayLogPortShortage() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  int64_t last = port_shortage_logged_.load();
  if (last != 0 && now - last < 60) return false;
  return port_shortage_logged_.compare_exchange_strong(last, now);
}

void Server::Impl::Forget(uint32_t id) {
  base::MutexLock lock(mu_);
  sessions_.erase(id);
  cv_.notify_all();
}

Task<void> Server::Impl::AcceptLoop() {
  asio::steady_timer pause(ioc_);
  while (true) {
    auto [ec] = co_await listen_wait_->async_wait(asio::posix::descriptor_base::wait_read, kTuple);
    if (ec) co_return;
    {
      base::MutexLock lock(mu_);
      if (stopping_) co_return;
    }
    // Drain the whole queue: a burst of clients must not wait a turn each.
    while (true) {
      auto accepted = listener_->Accept();
      if (accepted.ok()) {
        StartSession(std::move(*accepted));
        continue;
      }
      int e = base::ErrnoOf(accepted.status());
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      log().Error("Accept failed", {{"error", accepted.status().message()}});
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors: give sessions a moment to end instead of spinning.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
      }
      break;
    }
  }
}

void Server::Impl::StartSession(Accepted accepted) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(accepted.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(accepted.fd);
    return;
  }
  Strand strand = Loop(next_ioc_++ % Loops()).get_executor();
  tcp::socket sock(strand);
  error_code ec;
  sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), accepted.fd, ec);
  if (ec) {
    ::close(accepted.fd);
    return;
  }
  uint32_t id = next_id_.fetch_add(1);
  if (id == 0) id = next_id_.fetch_add(1);
  auto session = std::make_shared<Session>(this, id, strand, std::move(sock),
                                           std::move(accepted.remote), std::move(accepted.hold));
  {
    base::MutexLock lock(mu_);
    sessions_[id] = session;
  }
  asio::co_spawn(
      strand, [session]() -> Task<void> { co_await session->Run(); }, Completion("session"));
}

// ---------------------------------------------------------------------------
// Server

Server::Server(Driver* driver) : impl_(std::make_unique<Impl>(driver)) {}
Server::~Server() = default;
base::Status Server::Listen() { return impl_->Listen(nullptr); }
base::Status Server::Listen(std::unique_ptr<Listener> listener) {
  if (!listener) return base::Error("ftp engine: no listener");
  return impl_->Listen(std::move(listener));
}
base::Status Server::Serve() { return impl_->Serve(); }
base::Status Server::Start() { return impl_->Start(); }
base::Status Server::Stop() { return impl_->Stop(); }
std::string Server::Addr() const { return impl_->Addr(); }
std::size_t Server::ClientCount() const { return impl_->ClientCount(); }

}  // namespace varuzozor::ftpd::engine
