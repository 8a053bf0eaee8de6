// The administration page's HTTP/1.1 server on Boost.Beast and Asio
// coroutines. Each event-loop thread runs an io_context of its own; a
// connection is one coroutine on the loop it was given at accept, where every
// step of it runs. Endpoints that may block are run on a small worker pool
// and resume on the connection's loop. The only file that includes Beast.
#include "admin/http_server.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <charconv>
#include <condition_variable>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "admin/host_check.h"
#include "base/mutex.h"
#include "base/work_pool.h"

namespace varuzozor::admin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The niceness of the threads that serve the page's requests.
constexpr int kPageNice = 10;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The largest backlog the kernel takes; listen() clamps it to somaxconn.
constexpr int kBacklog = 65535;
// After refusing a request whose body was left unread, the rest of it is
// read and dropped for this long (and up to this much) before the close, so
// that the client sees the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 4 << 20;

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

asio::ip::address Unmapped(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// What the per-address share counts by: the address, or for IPv6 its /64,
// which one client commonly holds whole.
std::string PeerKey(const asio::ip::address& peer) {
  asio::ip::address a = Unmapped(peer);
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

bool IsHttpError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// Header names and values we send must not be able to split the answer.
bool SafeField(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The status line and header of a response, ending with the empty line.
// `length` is the Content-Length to send; none for answers that carry no
// body by their status (1xx, 204, 304). The framing fields are ours alone:
// a handler's own Content-Length, Transfer-Encoding or Connection is dropped.
std::string ResponseHead(const Response& res, unsigned version, bool keep,
                         std::optional<std::size_t> length) {
  std::string out;
  out.reserve(256);
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, res.status);
  out.append(num, r.ptr);
  out.push_back(' ');
  boost::core::string_view reason = http::obsolete_reason(static_cast<http::status>(res.status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& [k, v] : res.headers.fields()) {
    if (!SafeField(k) || !SafeField(v)) continue;
    if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
        beast::iequals(k, "Connection")) {
      continue;
    }
    out.append(k).append(": ").append(v).append("\r\n");
  }
  if (version == 10 && keep) out.append("Connection: keep-alive\r\n");
  if (version != 10 && !keep) out.append("Connection: close\r\n");
  if (length) {
    r = std::to_chars(num, num + sizeof num, *length);
    out.append("Content-Length: ").append(num, r.ptr).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

bool BodylessStatus(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

int DefaultIoThreads() {
  // The cores this process may run on: a CPU set (taskset, a container's
  // cpuset) gives fewer than the machine has.
  return std::max(1, std::min(base::UsableCores() / 2, kMaxIoThreads));
}

bool ConnectionFits(const HttpLimits& lim, std::size_t open, std::size_t from_peer, bool loopback) {
  std::size_t total = static_cast<std::size_t>(std::max(1, lim.max_connections));
  if (open >= total) return false;
  if (lim.max_connections_per_address > 0 &&
      from_peer >= static_cast<std::size_t>(lim.max_connections_per_address)) {
    return false;
  }
  if (loopback) return true;
  std::size_t reserve =
      std::min(static_cast<std::size_t>(std::max(0, lim.loopback_reserve)), total / 2);
  return open < total - reserve;
}

class Conn;

class HttpServer::Impl {
 public:
  Impl(HttpLimits limits, HttpHandler* handler, std::shared_ptr<ssl_ctx_st> tls, base::Logger log,
       std::vector<std::string> host_names)
      : limits_(limits),
        handler_(handler),
        tls_(std::move(tls)),
        log_(std::move(log)),
        hosts_(std::move(host_names)),
        pool_(static_cast<std::size_t>(std::max(1, limits.worker_threads))) {
    // One thread per loop: asio then skips most of its cross-thread hand-off.
    for (int i = 0; i < std::max(1, limits.io_threads); ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
    }
  }

  base::Status Listen(std::string_view address) VZ_EXCLUDES(mu_);
  base::Status Serve() VZ_EXCLUDES(mu_);
  base::Status Stop() VZ_EXCLUDES(mu_);
  std::string Addr() const VZ_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return addr_;
  }
  std::size_t Connections() const VZ_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return conns_.size();
  }
  std::size_t BodyBytesInFlight() const VZ_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return bodies_;
  }

  const HttpLimits& limits() const { return limits_; }
  HttpHandler& handler() { return *handler_; }
  ssl::context* ssl() { return ssl_.get(); }
  asio::thread_pool& pool() { return pool_; }
  const base::Logger& log() const { return log_; }
  HostCheck& hosts() { return hosts_; }
  void Forget(uint64_t id) VZ_EXCLUDES(mu_);
  // Counts `bytes` of a body about to be read against the budget; false
  // (nothing counted) when they do not fit. `open`: the request is not
  // signed in, and may use only its quarter of the budget.
  bool TakeBody(std::size_t bytes, bool open) VZ_EXCLUDES(mu_);
  void ReturnBody(std::size_t bytes, bool open) VZ_EXCLUDES(mu_);

 private:
  asio::awaitable<void> AcceptLoop();
  // Ends every connection: idle ones (force: all) close at once, busy ones
  // after their current answer.
  void ShutdownAll(bool force) VZ_EXCLUDES(mu_);

  const HttpLimits limits_;
  HttpHandler* const handler_;
  std::shared_ptr<ssl_ctx_st> tls_;
  std::unique_ptr<ssl::context> ssl_;
  const base::Logger log_;
  HostCheck hosts_;

  struct Entry {
    std::weak_ptr<Conn> conn;
    std::string peer;  // PeerKey
  };

  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  std::string addr_ VZ_GUARDED_BY(mu_);
  bool listening_ VZ_GUARDED_BY(mu_) = false;
  bool serving_ VZ_GUARDED_BY(mu_) = false;
  bool stopping_ VZ_GUARDED_BY(mu_) = false;
  bool stopped_ VZ_GUARDED_BY(mu_) = false;
  base::Status stop_result_ VZ_GUARDED_BY(mu_);
  uint64_t next_id_ VZ_GUARDED_BY(mu_) = 1;
  std::unordered_map<uint64_t, Entry> conns_ VZ_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::size_t> per_peer_ VZ_GUARDED_BY(mu_);
  std::size_t bodies_ VZ_GUARDED_BY(mu_) = 0;       // body bytes counted now
  std::size_t open_bodies_ VZ_GUARDED_BY(mu_) = 0;  // ... of requests not signed in
  std::mutex lifecycle_mu_;                         // Serve's start and Stop, one at a time
  std::vector<std::thread> threads_;

  asio::thread_pool pool_;
  // Last, so that they go first: coroutine frames they still hold refer to
  // the members above. The acceptor lives on the first loop.
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::size_t next_loop_ = 0;  // the accept loop's only
  std::optional<tcp::acceptor> acceptor_;

  friend class Conn;
  friend class HttpServer;
};

// A body's bytes counted against the server's budget while it is read and
// served; returned when the request is done.
class BodyCharge {
 public:
  explicit BodyCharge(HttpServer::Impl* srv) : srv_(srv) {}
  ~BodyCharge() {
    if (bytes_ > 0) srv_->ReturnBody(bytes_, open_);
  }
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;
  bool Take(std::size_t bytes, bool open) {
    if (bytes <= kUncountedBodyBytes) return true;
    if (!srv_->TakeBody(bytes, open)) return false;
    bytes_ = bytes;
    open_ = open;
    return true;
  }

 private:
  HttpServer::Impl* const srv_;
  std::size_t bytes_ = 0;
  bool open_ = false;
};

// One client connection: reads requests one after the other and answers
// them; every step runs on the connection's loop, which one thread runs.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Executor = asio::io_context::executor_type;

  Conn(HttpServer::Impl* srv, tcp::socket sock, Executor loop) : srv_(srv), loop_(loop) {
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    auto ep = sock.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
    if (srv_->ssl() != nullptr) {
      tls_.emplace(beast::tcp_stream(std::move(sock)), *srv_->ssl());
    } else {
      plain_.emplace(std::move(sock));
    }
  }

  void set_id(uint64_t id) { id_ = id; }

  asio::awaitable<void> Run() {
    auto self = shared_from_this();
    Clock::time_point start = Clock::now();
    if (tls_) {
      Tcp().expires_at(start + srv_->limits().header_timeout);
      auto [ec] = co_await tls_->async_handshake(ssl::stream_base::server, kTuple);
      if (!ec) co_await Loop(*tls_, start);
    } else {
      co_await Loop(*plain_, start);
    }
    Close();
    srv_->Forget(id_);
  }

  // From any thread.
  void Shutdown(bool force) {
    asio::post(loop_, [self = shared_from_this(), force] {
      self->stop_ = true;
      if (self->idle_ || force) self->Close();
    });
  }

 private:
  beast::tcp_stream& Tcp() { return tls_ ? tls_->next_layer() : *plain_; }

  void Close() {
    error_code ec;
    auto& sock = Tcp().socket();
    if (!sock.is_open()) return;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  template <class Stream>
  asio::awaitable<void> Loop(Stream& s, Clock::time_point start) {
    const HttpLimits& lim = srv_->limits();
    beast::flat_buffer buf;
    bool first = true;
    while (true) {
      // Waiting for the first byte of a request is the idle part of a
      // connection: Stop closes it then.
      if (buf.size() == 0) {
        idle_ = true;
        if (stop_) co_return;
        auto idle =
            signed_in_ ? lim.idle_timeout : std::min(lim.idle_timeout, lim.open_idle_timeout);
        Tcp().expires_at(first ? start + lim.header_timeout : Clock::now() + idle);
        auto [ec, n] = co_await s.async_read_some(buf.prepare(4096), kTuple);
        idle_ = false;
        if (ec) co_return;
        buf.commit(n);
      }
      idle_ = false;
      if (!first) start = Clock::now();
      first = false;

      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(lim.max_header_bytes));
      parser.body_limit(lim.max_body_bytes);
      Tcp().expires_at(start + lim.header_timeout);
      auto [ec, n] = co_await http::async_read_header(s, buf, parser, kTuple);
      bool too_large = false;
      if (ec == http::error::body_limit) {
        too_large = true;
      } else if (ec == http::error::header_limit) {
        co_await Refuse(s, 431, "request headers too large");
        co_await Linger();
        co_return;
      } else if (ec) {
        if (IsHttpError(ec) && ec != http::error::partial_message &&
            ec != http::error::end_of_stream) {
          co_await Refuse(s, 400, "malformed request");
          co_await Linger();
        }
        co_return;
      }

      auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.Add(f.name_string(), f.value());
      req.remote = remote_;
      bool keep = msg.keep_alive();
      unsigned version = msg.version();
      // A body still to come is read only once the request may proceed;
      // otherwise the connection closes after the answer.
      bool unread = too_large || !parser.is_done();

      Response res;
      BodyCharge charge(srv_);
      bool admitted = false;
      if (HostAllowed(req, res)) {
        bool slow = srv_->handler().Route(req);
        if (!unread) {
          co_await OnWorker(slow, [&] {
            admitted = Admit(req, res);
            if (admitted) Answer(req, res);
          });
        } else {
          co_await OnWorker(slow, [&] { admitted = Admit(req, res); });
          bool open = !req.session && req.token_scope.empty();
          if (admitted && !too_large && !charge.Take(BodySize(parser), open)) {
            // Waiting for room would let a few slow senders hold every
            // other body back for the whole request time; an answer now
            // frees the connection and tells the client when to come back.
            admitted = false;
            res = Response();
            srv_->handler().Refuse(res, 503, "too many requests are being read; try again shortly");
            res.headers.Set("Retry-After", "1");
          }
          if (admitted && !too_large) {
            if (beast::iequals(msg[http::field::expect], "100-continue")) {
              http::response<http::empty_body> cont{http::status::continue_, version};
              Tcp().expires_after(lim.write_timeout);
              auto [wec, wn] = co_await http::async_write(s, cont, kTuple);
              if (wec) co_return;
            }
            Tcp().expires_at(start + lim.request_timeout);
            auto [bec, bn] = co_await http::async_read(s, buf, parser, kTuple);
            if (bec == http::error::body_limit) {
              too_large = true;
            } else if (bec) {
              if (IsHttpError(bec) && bec != http::error::partial_message) {
                co_await Refuse(s, 400, "malformed request");
                co_await Linger();
              }
              co_return;
            } else {
              unread = false;
            }
          }
          if (admitted) {
            req.body_too_large = too_large;
            if (!too_large) req.body = std::move(msg.body());
            co_await OnWorker(slow, [&] { Answer(req, res); });
          }
        }
      }
      if (admitted && (req.session || !req.token_scope.empty())) signed_in_ = true;
      if (stop_ || res.close || unread) keep = false;

      Tcp().expires_after(lim.write_timeout);
      bool sent = co_await Write(s, req.method == "HEAD", res, version, keep);
      if (!sent) co_return;
      if (unread) {
        co_await Linger();
        co_return;
      }
      if (!keep) co_return;
      // One large request must not pin its buffer for the connection's life.
      if (buf.capacity() > (64 << 10)) buf.shrink_to_fit();
    }
  }

  // The bytes a body will hold: its length, or the limit when it is sent in
  // chunks of a size not known yet.
  std::size_t BodySize(const http::request_parser<http::string_body>& p) const {
    if (auto len = p.content_length()) return static_cast<std::size_t>(*len);
    return srv_->limits().max_body_bytes;
  }

  // Runs `fn` on a worker thread when `slow`, else here; resumes here.
  template <class Fn>
  asio::awaitable<void> OnWorker(bool slow, Fn&& fn) {
    if (!slow) {
      fn();
      co_return;
    }
    co_await asio::co_spawn(
        srv_->pool(),
        [&fn]() -> asio::awaitable<void> {
          fn();
          co_return;
        },
        asio::use_awaitable);
  }

  // False with a refusal in res when the request names a host this page is
  // not (a foreign name: DNS rebinding) or a Host that does not parse.
  bool HostAllowed(const Request& req, Response& res) {
    std::vector<std::string_view> values = req.headers.Values("Host");
    switch (srv_->hosts().Check(values)) {
      case HostVerdict::kOk:
        return true;
      case HostVerdict::kMalformed:
        srv_->handler().Refuse(res, 400, "malformed Host header");
        return false;
      case HostVerdict::kForeign:
        srv_->handler().Refuse(res, 421, "this page does not answer to that host name");
        return false;
    }
    return false;
  }

  bool Admit(Request& req, Response& res) {
    try {
      return srv_->handler().Admit(res, req);
    } catch (const std::exception& e) {
      srv_->log().Error("admin_request_failed", {{"path", req.target}, {"error", e.what()}});
      res = Response();
      srv_->handler().Refuse(res, 500, "internal error");
      return false;
    }
  }

  void Answer(Request& req, Response& res) {
    try {
      srv_->handler().Answer(res, req);
    } catch (const std::exception& e) {
      srv_->log().Error("admin_request_failed", {{"path", req.target}, {"error", e.what()}});
      res = Response();
      srv_->handler().Refuse(res, 500, "internal error");
    }
  }

  template <class Stream>
  asio::awaitable<void> Refuse(Stream& s, int status, std::string_view message) {
    Response res;
    srv_->handler().Refuse(res, status, message);
    Tcp().expires_after(srv_->limits().write_timeout);
    co_await Write(s, false, res, 11, false);
  }

  template <class Stream>
  asio::awaitable<bool> Write(Stream& s, bool head, Response& res, unsigned version, bool keep) {
    if (res.stream && !head) co_return co_await WriteStream(s, res, version, keep);
    // Head and body leave in one write; a 200-byte answer costs a few
    // thousand instructions instead of a serializer's tens of thousands.
    std::optional<std::size_t> length;
    bool bodyless = BodylessStatus(res.status);
    if (!bodyless && !res.stream) length = res.body.size();
    std::string headtext = ResponseHead(res, version, keep, length);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(headtext), asio::const_buffer()};
    if (!head && !bodyless) bufs[1] = asio::buffer(res.body);
    auto [ec, n] = co_await asio::async_write(s, bufs, kTuple);
    co_return !ec;
  }

  template <class Stream>
  asio::awaitable<bool> WriteStream(Stream& s, Response& res, unsigned version, bool keep) {
    http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
    for (const auto& [k, v] : res.headers.fields()) {
      if (SafeField(k) && SafeField(v)) out.insert(k, v);
    }
    out.keep_alive(keep);
    out.chunked(true);
    http::response_serializer<http::empty_body> sr{out};
    auto [ec, n] = co_await http::async_write_header(s, sr, kTuple);
    if (ec) co_return false;
    std::string piece;
    bool more = true;
    bool whole = true;
    while (more) {
      piece.clear();
      try {
        more = res.stream(piece);
      } catch (const std::exception& e) {
        srv_->log().Error("admin_request_failed", {{"error", e.what()}});
        more = false;
        whole = false;
      }
      if (piece.empty()) continue;
      auto [wec, wn] = co_await asio::async_write(s, http::make_chunk(asio::buffer(piece)), kTuple);
      if (wec) co_return false;
    }
    // A body cut short must not end like a whole one.
    if (whole && res.stream_whole) whole = res.stream_whole();
    if (!whole) co_return false;
    auto [lec, ln] = co_await asio::async_write(s, http::make_chunk_last(), kTuple);
    co_return !lec;
  }

  // Drops what the client still sends of a body we did not read, for a
  // moment, before the connection closes.
  asio::awaitable<void> Linger() {
    error_code ec;
    Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    Tcp().expires_after(kLingerTime);
    std::vector<char> sink(16 << 10);
    std::size_t total = 0;
    while (total < kLingerBytes) {
      auto [rec, n] = co_await Tcp().async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      total += n;
    }
  }

  HttpServer::Impl* const srv_;
  Executor loop_;
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  std::string remote_;
  uint64_t id_ = 0;
  // On the connection's loop only.
  bool idle_ = true;
  bool stop_ = false;
  bool signed_in_ = false;  // a request on it carried a valid session or token
};

void HttpServer::Impl::Forget(uint64_t id) {
  base::MutexLock lock(mu_);
  auto it = conns_.find(id);
  if (it != conns_.end()) {
    auto peer = per_peer_.find(it->second.peer);
    if (peer != per_peer_.end() && --peer->second == 0) per_peer_.erase(peer);
    conns_.erase(it);
  }
  cv_.notify_all();
}

bool HttpServer::Impl::TakeBody(std::size_t bytes, bool open) {
  base::MutexLock lock(mu_);
  std::size_t budget = limits_.body_budget_bytes;
  if (bytes > budget - std::min(budget, bodies_)) return false;
  if (open && bytes > budget / 4 - std::min(budget / 4, open_bodies_)) return false;
  bodies_ += bytes;
  if (open) open_bodies_ += bytes;
  return true;
}

void HttpServer::Impl::ReturnBody(std::size_t bytes, bool open) {
  base::MutexLock lock(mu_);
  bodies_ -= std::min(bodies_, bytes);
  if (open) open_bodies_ -= std::min(open_bodies_, bytes);
}

base::Status HttpServer::Impl::Listen(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error("address " + std::string(address) + ": missing port");
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port_value = -1;
  auto [p, pec] = std::from_chars(port.data(), port.data() + port.size(), port_value);
  if (port.empty() || pec != std::errc() || p != port.data() + port.size() || port_value < 0 ||
      port_value > 65535) {
    return base::Error("address " + std::string(address) + ": invalid port");
  }
  if (tls_) {
    if (SSL_CTX_get_min_proto_version(tls_.get()) < TLS1_2_VERSION) {
      SSL_CTX_set_min_proto_version(tls_.get(), TLS1_2_VERSION);
    }
    // The asio context frees what it holds; it gets a reference of its own.
    SSL_CTX_up_ref(tls_.get());
    ssl_ = std::make_unique<ssl::context>(tls_.get());
  }
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port_value));
  } else {
    tcp::resolver resolver(*loops_.front());
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return base::Error("address " + std::string(address) + ": " +
                         (ec ? ec.message() : "no such host"));
    }
    ep = results.begin()->endpoint();
  }
  tcp::acceptor acc(*loops_.front());
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this host: all IPv4 addresses instead.
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port_value));
    ec = {};
    acc.open(ep.protocol(), ec);
  }
  if (!ec && ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(!host.empty()), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(kBacklog, ec);
  if (ec) return base::ErrnoError("listen on " + std::string(address), ec.value());
  tcp::endpoint local = acc.local_endpoint(ec);
  std::string bound = EndpointText(local);
  hosts_.SetListener(Unmapped(local.address()).to_string());
  base::MutexLock lock(mu_);
  if (stopping_) return base::Error("the server has been stopped");
  acceptor_.emplace(std::move(acc));
  addr_ = bound;
  listening_ = true;
  return base::OkStatus();
}

asio::awaitable<void> HttpServer::Impl::AcceptLoop() {
  asio::steady_timer pause(acceptor_->get_executor());
  while (true) {
    // Each connection goes to the next loop in turn and stays there.
    auto& loop = *loops_[next_loop_];
    auto [ec, sock] = co_await acceptor_->async_accept(loop, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
      {
        base::MutexLock lock(mu_);
        if (stopping_) co_return;
      }
      log_.Error("admin_accept_failed", {{"error", ec.message()}});
      // Out of descriptors: give connections a moment to end instead of spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    error_code pec;
    tcp::endpoint peer = sock.remote_endpoint(pec);
    if (pec) {
      sock.close(pec);
      continue;
    }
    std::string key = PeerKey(peer.address());
    bool loopback = Unmapped(peer.address()).is_loopback();
    next_loop_ = (next_loop_ + 1) % loops_.size();
    auto conn = std::make_shared<Conn>(this, std::move(sock), loop.get_executor());
    bool fits;
    {
      base::MutexLock lock(mu_);
      if (stopping_) co_return;
      auto it = per_peer_.find(key);
      fits =
          ConnectionFits(limits_, conns_.size(), it == per_peer_.end() ? 0 : it->second, loopback);
      if (fits) {
        uint64_t id = next_id_++;
        conns_[id] = Entry{conn, key};
        ++per_peer_[key];
        conn->set_id(id);
      }
    }
    // Closed at once: a refused client learns nothing and costs nothing more.
    if (!fits) continue;
    asio::co_spawn(
        loop, [conn]() -> asio::awaitable<void> { co_await conn->Run(); }, asio::detached);
  }
}

base::Status HttpServer::Impl::Serve() {
  {
    std::lock_guard lifecycle(lifecycle_mu_);
    base::MutexLock lock(mu_);
    if (stopping_) return base::OkStatus();
    if (!listening_) return base::Error("serving before listening");
    if (serving_) return base::Error("already serving");
    serving_ = true;
    for (auto& loop : loops_) work_.push_back(asio::make_work_guard(*loop));
    asio::co_spawn(acceptor_->get_executor(), AcceptLoop(), asio::detached);
    for (auto& loop : loops_) {
      threads_.emplace_back([this, &ioc = *loop] {
        // The page is the operator's window, not the service: when both
        // want the processor, file transfers go first.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kPageNice);
        while (true) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            log_.Error("admin_task_failed", {{"error", e.what()}});
          }
        }
      });
    }
  }
  base::MutexLock lock(mu_);
  while (!stopped_) cv_.wait(mu_);
  return base::OkStatus();
}

void HttpServer::Impl::ShutdownAll(bool force) {
  std::vector<std::shared_ptr<Conn>> live;
  {
    base::MutexLock lock(mu_);
    for (auto& [id, entry] : conns_) {
      if (auto c = entry.conn.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->Shutdown(force);
}

base::Status HttpServer::Impl::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  bool serving;
  {
    base::MutexLock lock(mu_);
    if (stopping_) return stop_result_;
    stopping_ = true;
    serving = serving_;
  }
  if (!serving) {
    error_code ec;
    if (acceptor_) acceptor_->close(ec);
    base::MutexLock lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    return base::OkStatus();
  }
  asio::post(acceptor_->get_executor(), [this] {
    error_code ec;
    acceptor_->close(ec);
  });
  ShutdownAll(false);
  base::Status result;
  {
    base::MutexLock lock(mu_);
    auto until = Clock::now() + limits_.stop_timeout;
    while (!conns_.empty() && Clock::now() < until) cv_.wait_until(mu_, until);
    if (!conns_.empty()) {
      result = base::Error("stopping the administration page: " + std::to_string(conns_.size()) +
                           " connections still busy after " +
                           std::to_string(limits_.stop_timeout.count()) + " ms were cut");
    }
  }
  if (!result.ok()) {
    ShutdownAll(true);
    // Cut connections end as soon as their loop runs them; an endpoint still
    // running on a worker ends its connection when it returns.
    base::MutexLock lock(mu_);
    auto until = Clock::now() + std::chrono::seconds(1);
    while (!conns_.empty() && Clock::now() < until) cv_.wait_until(mu_, until);
  }
  work_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  base::MutexLock lock(mu_);
  stop_result_ = result;
  stopped_ = true;
  cv_.notify_all();
  return result;
}

HttpServer::HttpServer(HttpLimits limits, HttpHandler* handler, std::shared_ptr<ssl_ctx_st> tls,
                       base::Logger log, std::vector<std::string> host_names)
    : impl_(std::make_shared<Impl>(limits, handler, std::move(tls), std::move(log),
                                   std::move(host_names))) {}

HttpServer::~HttpServer() {
  (void)impl_->Stop();
  impl_->pool().join();
}

base::Status HttpServer::Listen(std::string_view address) { return impl_->Listen(address); }
base::Status HttpServer::Serve() { return impl_->Serve(); }
base::Status HttpServer::Stop() { return impl_->Stop(); }
std::string HttpServer::Addr() const { return impl_->Addr(); }
std::size_t HttpServer::Connections() const { return impl_->Connections(); }
std::size_t HttpServer::BodyBytesInFlight() const { return impl_->BodyBytesInFlight(); }

}  // namespace varuzozor::admin
