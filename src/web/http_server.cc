// The wire side of the web entry: every use of Boost.Beast is in this file.
#include "web/http_server.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <charconv>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/work_pool.h"
#include "base/mutex.h"
#include "guard/address.h"
#include "proxyproto/proxyproto.h"

namespace varuzozor::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Makes an awaited operation return its error code in a tuple instead of throwing, so each call
// site below decides what a failure means.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 65535;

asio::ip::address Unmapped(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = Unmapped(ep.address());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// ASCII only and independent of the locale. Request::Header compares exactly, so Loop must store
// field names through this.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Holds the contexts, the acceptor and the table of live connections. A socket goes from
// AcceptLoop through Admit and Start into a Conn, which stays on the context its socket was
// accepted for. State used by several threads is under mu_; the rest is fixed at construction or
// kept to one thread.
class HttpServer::Impl {
 public:
  explicit Impl(HttpOptions opts)
      : opts_(std::move(opts)),
        trusted_(guard::ParseNetworks(opts_.proxy_trusted)),
        ioc_(MakeContexts(Threads())) {}

  // One context per thread: a connection lives on one, so its handlers never
  // wake another thread (a shared context with eight threads spent most of a
  // download's processor in wake-ups).
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    // The hint 1 tells Asio that a single thread runs the context; other threads may still post to
    // it, as Stop does.
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }
  // Hands out contexts in turn: with three, sockets go to 0, 1, 2, 0. The counter has no lock.
  asio::io_context& Next() { return *ioc_[next_ctx_++ % ioc_.size()]; }

  int Threads() const {
    if (opts_.limits.io_threads > 0) return opts_.limits.io_threads;
    // The cores this process may run on, so a taskset or cpuset counts.
    return std::clamp(base::UsableCores(), 1, 8);
  }

  base::Status Listen(std::string_view address);
  base::Status Serve();
  base::Status Stop();
  std::string Addr() const {
    base::MutexLock l(mu_);
    return addr_;
  }

  class Conn;
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Admit(tcp::socket sock);
  void Start(tcp::socket sock, guard::Ticket ticket, std::string remote);
  void Forget(uint64_t id);

  const HttpOptions opts_;
  const guard::NetworkSet trusted_;
  // Declared after opts_, from which Threads() takes the count. Context 0 also carries the accept
  // loop and runs on the thread that calls Serve.
  std::vector<std::unique_ptr<asio::io_context>> ioc_;
  std::size_t next_ctx_ = 0;  // on the accept loop only
  std::optional<tcp::acceptor> acceptor_;

  mutable base::Mutex mu_;
  // Empty until Listen succeeds; then the address really bound, so port 0 shows up as the port the
  // system chose.
  std::string addr_ VZ_GUARDED_BY(mu_);
  bool stopping_ VZ_GUARDED_BY(mu_) = false;
  uint64_t next_id_ VZ_GUARDED_BY(mu_) = 1;
  // Weak, so the table keeps no connection alive; the running coroutines do that. Its size is what
  // max_connections is checked against.
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns_ VZ_GUARDED_BY(mu_);
};

// One client connection, from the handshake to the close. Run serves requests one after another
// while Watchdog looks on from a second coroutine; both use the same single-threaded context, so
// the fields they share need no lock. Calls from other threads must come through Shutdown.
class HttpServer::Impl::Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Impl* srv, tcp::socket sock, guard::Ticket ticket, std::string remote,
       std::shared_ptr<ssl_ctx_st> ctx)
      : srv_(srv), ticket_(std::move(ticket)), remote_(std::move(remote)) {
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    if (ctx) {
      // The ssl::context built from a raw handle frees it in its destructor, and the shared_ptr
      // drops its own reference too. The extra count balances the two.
      SSL_CTX_up_ref(ctx.get());
      ssl_ = std::make_unique<ssl::context>(ctx.get());
      tls_.emplace(beast::tcp_stream(std::move(sock)), *ssl_);
    } else {
      plain_.emplace(std::move(sock));
    }
  }

  void set_id(uint64_t id) { id_ = id; }

  asio::awaitable<void> Run() {
    auto self = shared_from_this();
    // The watchdog gets its own shared reference, so the Conn outlives whichever of the two
    // coroutines ends first.
    asio::co_spawn(Tcp().get_executor(), Watchdog(self), asio::detached);
    if (tls_) {
      // The handshake has the same time limit as the first header. If it fails, Loop is skipped
      // and the connection is just closed.
      Tcp().expires_after(srv_->opts_.limits.header_timeout);
      auto [ec] = co_await tls_->async_handshake(ssl::stream_base::server, kTuple);
      if (!ec) co_await Loop(*tls_);
    } else {
      co_await Loop(*plain_);
    }
    // Set before Close, whose cancel wakes the watchdog: it then sees done_ and leaves without
    // judging progress.
    done_ = true;
    Close();
    srv_->Forget(id_);
  }

  void Shutdown() {
    // Stop calls this from its own thread, so the close is posted to the connection's thread; the
    // captured reference keeps the Conn alive until it has run.
    asio::post(Tcp().get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  // Exactly one of tls_ and plain_ is set, by the constructor. Timeouts are set on this lowest
  // layer in both cases.
  beast::tcp_stream& Tcp() { return tls_ ? tls_->next_layer() : *plain_; }

  // May run more than once, from Run, Watchdog and Shutdown: a closed socket is left alone.
  // Closing also ends a pending read or write with an error, which is how a stalled Loop is
  // released.
  void Close() {
    if (watch_ != nullptr) watch_->cancel();
    error_code ec;
    auto& sock = Tcp().socket();
    if (!sock.is_open()) return;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // Bodies move without a timer on each socket operation (that is one per
  // TLS record of 16 KiB, and arming it cost more than a tenth of a
  // transfer's processor); instead this cuts a connection whose pieces
  // stand still for a whole io_timeout.
  asio::awaitable<void> Watchdog(std::shared_ptr<Conn> self) {
    asio::steady_timer t(Tcp().get_executor());
    uint64_t last = progress_;
    bool armed = false;
    while (!done_ && Tcp().socket().is_open()) {
      t.expires_after(srv_->opts_.limits.io_timeout);
      // The timer lives in this coroutine, so the pointer is published just for the wait and
      // cleared right after; Close never finds a stale one.
      watch_ = &t;
      auto [ec] = co_await t.async_wait(kTuple);
      watch_ = nullptr;
      if (done_) break;
      // A cut needs two ticks in a row with a body moving and the same count. With a 60 s timeout
      // and a client that stalls at 70 s, the tick at 120 s notes the count and the one at 180 s
      // cuts, so a stall lasts between one and two timeouts.
      if (bulk_ && armed && progress_ == last) {
        Close();
        break;
      }
      armed = bulk_;
      last = progress_;
    }
  }

  // Starts or ends a phase that moves a body piece by piece.
  void Bulk(bool on) {
    // Hands the time limit over: during a bulk phase the stream's own timer is off and Watchdog
    // alone bounds the wait; afterwards the stream timer is back. Each Bulk(true) needs its
    // Bulk(false), or later steps would run without that timer.
    bulk_ = on;
    if (on) {
      Tcp().expires_never();
    } else {
      Tcp().expires_after(srv_->opts_.limits.io_timeout);
    }
  }

  // Waits what the flow asks before the next piece.
  asio::awaitable<void> Pace(rate::Flow* flow, rate::Dir d) {
    // Called after a piece has moved, so the wait holds back the next one. On an upload nothing is
    // read meanwhile, and TCP's own flow control slows the sender. Without a flow or a limit no
    // timer is made.
    if (flow == nullptr || !flow->Limited(d)) co_return;
    auto delay = flow->Delay(d);
    if (delay <= std::chrono::nanoseconds::zero()) co_return;
    asio::steady_timer t(Tcp().get_executor());
    t.expires_after(delay);
    co_await t.async_wait(kTuple);
    ++progress_;  // our own wait: the client did not stall
  }

  // Serves the requests of one connection in turn: read the header, let the handler plan, take the
  // body as the plan says, send the answer. It returns when the connection must not carry another
  // request, and Run then closes it.
  template <class Stream>
  asio::awaitable<void> Loop(Stream& s) {
    const HttpLimits& lim = srv_->opts_.limits;
    // Lives across requests, since a read may already have taken in the start of the next one. The
    // spare 1024 bytes let the parser see a header pass its limit and report header_limit before
    // the buffer itself is full.
    beast::flat_buffer buf(lim.max_header_bytes + 1024);
    bool first = true;
    while (true) {
      Tcp().expires_after(first ? lim.header_timeout : lim.idle_timeout);
      first = false;
      // A parser handles a single message, so each request gets a new one.
      http::request_parser<http::buffer_body> p;
      p.header_limit(static_cast<std::uint32_t>(lim.max_header_bytes));
      // Lifts Beast's default limit for request bodies, which large uploads would hit. JSON bodies
      // are held to kMaxJsonBody below, and a sink can refuse a stream.
      p.body_limit(boost::none);
      auto [hec, hn] = co_await http::async_read_header(s, buf, p, kTuple);
      if (hec) {
        // An oversized or malformed header gets an answer. A client that closed, reset or timed
        // out gets none, as nobody is waiting for it.
        if (hec == http::error::header_limit) {
          co_await Send(s,
                        srv_->opts_.handler->Refuse(431, "The request's headers are too large."));
        } else if (hec != http::error::end_of_stream && hec != asio::error::eof &&
                   hec != beast::error::timeout && hec != asio::error::operation_aborted &&
                   hec != asio::ssl::error::stream_truncated &&
                   hec != asio::error::connection_reset) {
          co_await Send(s, srv_->opts_.handler->Refuse(400, "The request could not be read."));
        }
        co_return;
      }
      Tcp().expires_after(lim.io_timeout);
      auto& h = p.get();
      Request r;
      r.method = std::string(h.method_string());
      r.target = std::string(h.target());
      r.remote = remote_;
      r.tls = tls_.has_value();
      for (const auto& f : h)
        r.headers.emplace_back(Lower(f.name_string()), std::string(f.value()));
      if (p.content_length()) r.content_length = static_cast<int64_t>(*p.content_length());
      // Without a body the parser is already done once the header is read.
      const bool has_body = !p.is_done();
      // Runs before a byte of the body is asked for, so the handler can turn an upload away on its
      // headers alone.
      Plan plan = srv_->opts_.handler->Start(r);
      bool keep = h.keep_alive();
      Response w;
      // A client that sent this header holds its body back until it hears 100, so this must
      // precede the reads below. With kAnswer it gets the final answer instead.
      if (plan.kind != Plan::kAnswer && has_body &&
          beast::iequals(h[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(s, asio::buffer(kContinue), kTuple);
        if (cec) co_return;
      }
      if (plan.kind == Plan::kAnswer) {
        // Unread body bytes would otherwise be parsed as the next request's header, hence the
        // close below.
        w = std::move(plan.response);
        // A body nobody asked for is not read: the connection ends after the answer.
        if (has_body) w.close = true;
      } else if (plan.kind == Plan::kReadJson) {
        std::string body;
        bool ok = true, too_large = false;
        std::vector<char> piece(16 << 10);
        while (!p.is_done()) {
          p.get().body().data = piece.data();
          p.get().body().size = piece.size();
          auto [bec, bn] = co_await http::async_read(s, buf, p, kTuple);
          // need_buffer means the piece is full, not that the read failed; the loop then offers
          // the piece again.
          if (bec == http::error::need_buffer) bec = {};
          if (bec) {
            ok = false;
            break;
          }
          // Beast leaves the unused room in size: 16384 offered and 16084 left means 300 bytes
          // arrived.
          std::size_t got = piece.size() - p.get().body().size;
          // Checked before appending, so body never grows past the limit. Four full pieces make
          // 65536 bytes and pass; one byte more gives 413.
          if (body.size() + got > kMaxJsonBody) {
            too_large = true;
            break;
          }
          body.append(piece.data(), got);
        }
        if (!ok) co_return;
        if (too_large) {
          w = srv_->opts_.handler->Refuse(413, "The request body is too large.");
          // The rest of the body is still unread, so the connection cannot be used again.
          w.close = true;
        } else {
          r.body = std::move(body);
          w = srv_->opts_.handler->Answer(r);
        }
      } else {
        // A kStream plan must carry a sink; it is called without a null check.
        std::unique_ptr<Sink> sink = std::move(plan.sink);
        // Allocated on the first streamed body and kept, so connections that never stream don't
        // pay for it.
        if (piece_.size() < lim.piece_bytes) piece_.resize(lim.piece_bytes);
        bool complete = true;
        bool refused = false;
        Bulk(true);
        while (!p.is_done()) {
          p.get().body().data = piece_.data();
          p.get().body().size = piece_.size();
          // Counted before the wait, so the count stands still for as long as this read is
          // pending.
          ++progress_;
          auto [bec, bn] = co_await http::async_read(s, buf, p, kTuple);
          if (bec == http::error::need_buffer) bec = {};
          std::size_t got = piece_.size() - p.get().body().size;
          // Bytes that came before a broken read still go to the sink. The view points into
          // piece_, which the next read overwrites, so a sink must copy what it keeps.
          if (got > 0) {
            if (base::Status st = sink->Write(std::string_view(piece_.data(), got)); !st.ok()) {
              refused = true;
              break;
            }
            co_await Pace(sink->flow(), rate::kUp);
          }
          if (bec) {
            complete = false;
            break;
          }
        }
        Bulk(false);
        // Runs after a full, a broken and a refused body alike, so the sink can always settle its
        // state; just the full one passes true.
        w = sink->Finish(complete && !refused);
        if (!complete) co_return;  // the client went away: nobody to answer
        if (refused) w.close = true;
      }
      if (!keep) w.close = true;
      if (r.method == "HEAD") w.head = true;
      bool sent = co_await Send(s, std::move(w));
      // Send answers false after a failed write and also when w.close was set.
      if (!sent || !keep) co_return;
      if (p.need_eof()) co_return;
    }
  }

  // Writes one answer and tells whether the connection may carry another request. An answer
  // without a source goes out whole; one with a source goes out header first, then piece by piece.
  template <class Stream>
  asio::awaitable<bool> Send(Stream& s, Response w) {
    const HttpLimits& lim = srv_->opts_.limits;
    Tcp().expires_after(lim.io_timeout);
    if (!w.source) {
      http::response<http::string_body> res{static_cast<http::status>(w.status), 11};
      for (auto& [k, v] : w.headers) res.set(k, v);
      if (w.close) res.keep_alive(false);
      res.body() = std::move(w.body);
      res.prepare_payload();
      if (w.head) {
        // The size is taken before the body is emptied, so a HEAD answer names the length a GET
        // would have.
        std::size_t n = res.body().size();
        res.body().clear();
        res.set(http::field::content_length, std::to_string(n));
        http::response_serializer<http::string_body> sr{res};
        auto [ec, n2] = co_await http::async_write_header(s, sr, kTuple);
        co_return !ec && !w.close;
      }
      auto [ec, n] = co_await http::async_write(s, res, kTuple);
      co_return !ec && !w.close;
    }
    http::response<http::buffer_body> res{static_cast<http::status>(w.status), 11};
    for (auto& [k, v] : w.headers) res.set(k, v);
    if (w.close) res.keep_alive(false);
    // A known length is announced, otherwise the body is chunked. A HEAD of unknown length carries
    // neither.
    if (w.length >= 0) {
      res.set(http::field::content_length, std::to_string(w.length));
    } else if (!w.head) {
      res.chunked(true);
    }
    http::response_serializer<http::buffer_body> sr{res};
    res.body().data = nullptr;
    // Tells the serializer that pieces will follow although there is no data yet; without it the
    // message would end with the header.
    res.body().more = !w.head;
    {
      auto [ec, n] = co_await http::async_write_header(s, sr, kTuple);
      if (ec) co_return false;
    }
    // The source is never called for a HEAD.
    if (w.head) co_return !w.close;
    if (piece_.size() < lim.piece_bytes) piece_.resize(lim.piece_bytes);
    int64_t sent = 0;
    Bulk(true);
    // Ends the bulk phase on every way out of the loop, early failures included.
    struct EndBulk {
      Conn* c;
      ~EndBulk() { c->Bulk(false); }
    } end_bulk{this};
    while (true) {
      auto n = w.source(piece_.data(), piece_.size());
      if (!n.ok()) co_return false;  // cut: the client sees an incomplete body
      // The source must answer 0 to end the body, even when length bytes were already sent. The
      // header is out by now, so a short body can't become an error answer; the connection is cut.
      if (*n == 0) {
        if (w.length >= 0 && sent != w.length) co_return false;
        res.body().data = nullptr;
        res.body().more = false;
      } else {
        // Checked before writing, so the client never gets more than was announced: with length 10
        // and two pieces of 6, the second is not sent.
        if (w.length >= 0 && sent + static_cast<int64_t>(*n) > w.length) co_return false;
        res.body().data = piece_.data();
        res.body().size = *n;
        res.body().more = true;
        sent += static_cast<int64_t>(*n);
      }
      ++progress_;
      auto [ec, m] = co_await http::async_write(s, sr, kTuple);
      // Here need_buffer means the piece was written and the serializer wants the next one.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;
      // True once the write with more = false has gone out, which for a chunked body includes the
      // closing chunk.
      if (sr.is_done()) break;
      co_await Pace(w.flow, rate::kDown);
    }
    co_return !w.close;
  }

  // Not owned; the Impl must outlive the connection.
  Impl* const srv_;
  // Held from admission until the Conn is destroyed.
  guard::Ticket ticket_;
  std::string remote_;
  std::unique_ptr<ssl::context> ssl_;
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  // Shared by uploads and streamed answers, which never overlap: the answer starts after the body
  // loop has ended.
  std::vector<char> piece_;
  uint64_t id_ = 0;
  // On the connection's thread only.
  uint64_t progress_ = 0;  // pieces moved
  bool bulk_ = false;      // a body is moving; the watchdog looks at progress_
  bool done_ = false;
  asio::steady_timer* watch_ = nullptr;
};

// Run's last step; it frees the connection's place under max_connections.
void HttpServer::Impl::Forget(uint64_t id) {
  base::MutexLock l(mu_);
  conns_.erase(id);
}

base::Status HttpServer::Impl::Listen(std::string_view address) {
  // The last colon splits off the port, so "[::1]:8443" gives "[::1]" and "8443"; the brackets are
  // removed below.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Error("address: missing port");
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port_value = -1;
  auto [pp, pec] = std::from_chars(port.data(), port.data() + port.size(), port_value);
  // The whole text must be a number: "", "80x" and "70000" are all refused. Port 0 is allowed and
  // lets the system choose.
  if (pec != std::errc() || pp != port.data() + port.size() || port_value < 0 ||
      port_value > 65535) {
    return base::Error("address " + std::string(address) + ": invalid port");
  }
  error_code ec;
  asio::ip::address ip = asio::ip::make_address(host.empty() ? "::" : host, ec);
  if (ec) return base::Error("address " + std::string(address) + ": " + ec.message());
  tcp::endpoint ep(ip, static_cast<unsigned short>(port_value));
  tcp::acceptor acc(*ioc_[0]);
  acc.open(ep.protocol(), ec);
  // ":8443" listens on "::" for both families, while "[::]:8443" takes IPv6 alone. The option has
  // to be set before bind. Each step runs only if the one before succeeded, so ec keeps the first
  // error.
  if (!ec && ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(!host.empty()), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(kBacklog, ec);
  if (ec) return base::ErrnoError("listen on " + std::string(address), ec.value());
  std::string bound = EndpointText(acc.local_endpoint(ec));
  base::MutexLock l(mu_);
  // Checked under the same lock as the store, so a Listen that loses the race with Stop leaves no
  // acceptor behind.
  if (stopping_) return base::Error("the server has been stopped");
  acceptor_.emplace(std::move(acc));
  addr_ = bound;
  return base::OkStatus();
}

// Accepts on context 0, but creates each socket on the next context in turn, where it then stays.
asio::awaitable<void> HttpServer::Impl::AcceptLoop() {
  asio::steady_timer pause(*ioc_[0]);
  while (true) {
    auto [ec, sock] = co_await acceptor_->async_accept(Next(), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
      opts_.log.Error("accept_failed", {{"error", ec.message()}});
      // When descriptors run out, accept fails again at once; the pause keeps the loop from
      // spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // Admission runs on the socket's own context, so a slow PROXY header doesn't hold up the next
    // accept.
    asio::co_spawn(sock.get_executor(), Admit(std::move(sock)), asio::detached);
  }
}

// Admits one accepted connection: through the guard, or behind a balancer
// through the guard for the client its header names.
asio::awaitable<void> HttpServer::Impl::Admit(tcp::socket sock) {
  error_code ec;
  tcp::endpoint peer = sock.remote_endpoint(ec);
  if (ec) co_return;
  std::string remote = EndpointText(peer);
  std::optional<guard::Address> addr = guard::Address::FromRemote(remote);
  guard::Ticket ticket;
  if (opts_.proxied) {
    // The header decides which address the guard and the handler see, so it is read only from
    // peers inside trusted_.
    if (!addr || !trusted_.Contains(*addr)) {
      if (opts_.guard != nullptr && addr) {
        (void)opts_.guard->Refuse(opts_.proto, *addr, guard::kReasonUntrustedProxy);
      }
      co_return;
    }
    asio::steady_timer late(sock.get_executor());
    late.expires_after(proxyproto::kHeaderTimeout);
    // Closing the socket is how the deadline reaches the loop below: the pending wait fails and
    // the loop ends.
    late.async_wait([&sock](error_code e) {
      if (!e) {
        error_code c;
        sock.close(c);
      }
    });
    std::string have;
    std::optional<proxyproto::Header> header;
    while (sock.is_open()) {
      proxyproto::Step step = proxyproto::ReadStep(sock.native_handle(), have);
      if (step.state == proxyproto::Step::kDone) {
        header = std::move(step.header);
        break;
      }
      if (step.state == proxyproto::Step::kFailed) break;
      // The step was neither done nor failed, so more bytes are needed; have carries over to the
      // next step.
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, kTuple);
      if (wec) break;
    }
    late.cancel();
    // A local header speaks for the balancer itself, so the peer's own address stands. Otherwise
    // the client is the address the header names.
    std::optional<guard::Address> client = addr;
    if (header && !header->local) client = guard::Address::Parse(header->source);
    if (!header || !client || !sock.is_open()) {
      if (opts_.guard != nullptr) {
        (void)opts_.guard->Refuse(opts_.proto, *addr, guard::kReasonBadProxyHeader);
      }
      co_return;
    }
    // From here on remote, which becomes Request::remote, and addr, which the guard judges, both
    // mean the client.
    if (!header->local) remote = header->SourceText();
    addr = client;
  }
  if (opts_.guard != nullptr && addr) {
    auto t = opts_.guard->Admit(opts_.proto, *addr);
    if (!t.ok()) co_return;  // closed without a word
    ticket = std::move(*t);
  }
  Start(std::move(sock), std::move(ticket), std::move(remote));
}

// Asks for the TLS context anew for each connection. Returning early drops the socket and the
// ticket, which closes the connection.
void HttpServer::Impl::Start(tcp::socket sock, guard::Ticket ticket, std::string remote) {
  std::shared_ptr<ssl_ctx_st> ctx;
  if (opts_.tls) {
    ctx = opts_.tls();
    if (!ctx) return;  // no usable certificate: nothing is served in the clear
  }
  auto exec = sock.get_executor();
  auto conn = std::make_shared<Conn>(this, std::move(sock), std::move(ticket), std::move(remote),
                                     std::move(ctx));
  {
    base::MutexLock l(mu_);
    // Stop sets stopping_ and collects conns_ under this lock too, so a new connection is either
    // refused here or found by Stop. With a limit of 2048, the 2049th is dropped.
    if (stopping_ || conns_.size() >= static_cast<std::size_t>(opts_.limits.max_connections)) {
      return;
    }
    uint64_t id = next_id_++;
    conns_[id] = conn;
    conn->set_id(id);
  }
  asio::co_spawn(
      exec, [conn]() -> asio::awaitable<void> { co_await conn->Run(); }, asio::detached);
}

// Blocks until Stop. The calling thread runs context 0 and one more thread runs each other
// context; all are joined before it returns.
base::Status HttpServer::Impl::Serve() {
  {
    base::MutexLock l(mu_);
    if (!acceptor_) return base::Error("not listening");
    if (stopping_) return base::OkStatus();
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Without a work guard, run() would return at once on a context that has no connection yet.
  for (auto& c : ioc_) work.push_back(asio::make_work_guard(*c));
  asio::co_spawn(*ioc_[0], AcceptLoop(), asio::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < ioc_.size(); ++i) {
    threads.emplace_back([c = ioc_[i].get()] { c->run(); });
  }
  ioc_[0]->run();
  for (auto& t : threads) t.join();
  return base::OkStatus();
}

// May be called from any thread and does not wait for Serve to return. On each context the closes
// are queued before the stop, and stop() ends run() even though Serve's work guards still hold.
base::Status HttpServer::Impl::Stop() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    base::MutexLock l(mu_);
    if (stopping_) return base::OkStatus();
    stopping_ = true;
    for (auto& [id, weak] : conns_) {
      // Collected as strong references, so Shutdown is called after mu_ is released and on objects
      // that still exist.
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  // Read without the lock: once stopping_ is set, Listen no longer stores an acceptor. The close
  // is posted because the accept loop uses it on context 0.
  if (acceptor_) {
    asio::post(*ioc_[0], [this] {
      error_code ec;
      acceptor_->close(ec);
    });
  }
  for (auto& c : conns) c->Shutdown();
  // Connections end on their own once closed; the loop then runs dry.
  for (auto& c : ioc_) asio::post(*c, [c = c.get()] { c->stop(); });
  return base::OkStatus();
}

HttpServer::HttpServer(HttpOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
HttpServer::~HttpServer() {
  (void)impl_->Stop();
  // The stops posted by Stop run only if a thread is running the context; these take effect
  // directly. No thread is joined here, so Serve must have returned before the server is
  // destroyed.
  for (auto& c : impl_->ioc_) c->stop();
}
base::Status HttpServer::Listen(std::string_view address) { return impl_->Listen(address); }
base::Status HttpServer::Serve() { return impl_->Serve(); }
base::Status HttpServer::Stop() { return impl_->Stop(); }
std::string HttpServer::Addr() const { return impl_->Addr(); }

}  // namespace varuzozor::web
