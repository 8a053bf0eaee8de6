// The real server on loopback sockets, over HTTP and HTTPS: keep-alive, the
// time limits (made short here), the connection cap, oversized input and
// graceful stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "admin/admin.h"
#include "admin/connect.h"
#include "admin/json_io.h"
#include "admin/test_sign_in.h"
#include "base/password.h"
#include "keys/keys.h"

namespace varuzozor::admin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The TLS client writes with plain write(2); a closed connection must show as
// an error, not end the test program.
const bool kNoSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::shared_ptr<ssl_ctx_st> ServerTLS() {
  static auto pem = keys::SelfSigned();
  if (!pem.ok()) return nullptr;
  std::shared_ptr<ssl_ctx_st> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  BIO* cb = BIO_new_mem_buf(pem->cert_pem.data(), static_cast<int>(pem->cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(pem->key_pem.data(), static_cast<int>(pem->key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  SSL_CTX_use_certificate(ctx.get(), cert);
  SSL_CTX_use_PrivateKey(ctx.get(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// A blocking client connection, plain or TLS, with a receive time limit.
class Client {
 public:
  // `source`: the loopback address to connect from; empty: the system's pick.
  Client(const std::string& addr, bool tls, int max_tls = 0, const std::string& source = "") {
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source.c_str(), &from.sin_addr);
      (void)::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (tls && connected_) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      if (max_tls) SSL_CTX_set_max_proto_version(ctx_, max_tls);
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      handshake_ok_ = SSL_connect(ssl_) == 1;
    }
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool handshake_ok() const { return handshake_ok_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Bytes read; 0 at the end of the stream, -1 on an error or time-out.
  long Recv(char* buf, std::size_t n) {
    return ssl_ ? SSL_read(ssl_, buf, static_cast<int>(n)) : ::recv(fd_, buf, n, 0);
  }

  struct Answer {
    int status = 0;
    std::string head, body;
  };
  // One answer with a Content-Length body (or none for HEAD); status 0 when
  // the connection ended first.
  Answer Read(bool head = false) {
    Answer a;
    while (true) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        a.head = pending_.substr(0, end + 2);
        pending_.erase(0, end + 4);
        break;
      }
      if (!Fill()) return a;
    }
    a.status = std::stoi(a.head.substr(9, 3));
    std::size_t len = 0;
    if (auto at = Lower(a.head).find("content-length: "); at != std::string::npos) {
      len = std::stoul(a.head.substr(at + 16));
    }
    if (head) len = 0;
    while (pending_.size() < len) {
      if (!Fill()) return Answer{};
    }
    a.body = pending_.substr(0, len);
    pending_.erase(0, len);
    return a;
  }

  // Everything until the server closes the connection.
  std::string ReadAll() {
    while (Fill()) {
    }
    return std::exchange(pending_, "");
  }

  // Whether the server closed the connection (within the receive limit).
  bool Closed() {
    char c;
    return Recv(&c, 1) == 0 || errno == ECONNRESET;
  }

  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

 private:
  bool Fill() {
    char buf[16384];
    long n = Recv(buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool handshake_ok_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
         "\r\n";
}

class HttpServerTest : public ::testing::TestWithParam<bool> {
 protected:
  void Start(HttpLimits limits) {
    auth_ = std::make_shared<testing::FakeSignIn>();
    auth_->sessions["admin"] = Session{{}, "", "administrator", ""};
    Options opts;
    opts.Config.bind = "127.0.0.1";
    opts.Config.port = 0;
    opts.Config.password_hash = *base::BcryptHash("correct horse", 4);
    opts.Config.hosts = {"admin.example.org"};
    if (GetParam()) {
      opts.TLS = ServerTLS();
      ASSERT_NE(opts.TLS, nullptr);
    }
    opts.Auth = auth_;
    opts.Limits = limits;
    auto s = Server::New(std::move(opts));
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(s).value();
    // An endpoint that takes its time, on a worker thread.
    server_->handler().Handle(
        "GET /api/status",
        [this](Response& w, Request&) {
          std::this_thread::sleep_for(slow_for_);
          WriteJSON(w, 200, boost::json::object{{"ok", true}});
        },
        /*slow=*/true);
    server_->handler().Handle("PUT /api/config", [](Response& w, Request& r) {
      if (!ReadAnyObject(w, r)) return;
      WriteJSON(w, 200, boost::json::object{});
    });
    server_->handler().Handle("GET /api/logs.csv", [](Response& w, Request& r) {
      w.headers.Set("Content-Type", "text/csv; charset=utf-8");
      auto rows = std::make_shared<int>(0);
      w.stream = [rows](std::string& out) {
        out += "row " + std::to_string(++*rows) + "\n";
        return *rows < 3;
      };
      // "?broken": the rows stop because the source failed.
      if (r.query == "broken") w.stream_whole = [] { return false; };
    });
    ASSERT_TRUE(server_->Listen().ok());
    std::string url = server_->URL();
    ASSERT_TRUE(url.starts_with(GetParam() ? "https://127.0.0.1:" : "http://127.0.0.1:")) << url;
    addr_ = url.substr(url.find("//") + 2);
    addr_.pop_back();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    if (server_) {
      (void)server_->Stop();
      if (serving_.valid()) {
        EXPECT_TRUE(serving_.get().ok());
      }
    }
  }

  std::unique_ptr<Client> Connect(const std::string& source = "") {
    return std::make_unique<Client>(addr_, GetParam(), 0, source);
  }

  // Waits up to a second for `pred`.
  template <class Pred>
  static bool Soon(Pred pred) {
    for (int i = 0; i < 100; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  std::shared_ptr<testing::FakeSignIn> auth_;
  std::unique_ptr<Server> server_;
  std::future<base::Status> serving_;
  std::string addr_;
  std::chrono::milliseconds slow_for_{0};
};

TEST_P(HttpServerTest, KeepAliveHeadAndIdleTimeout) {
  HttpLimits lim;
  lim.idle_timeout = 400ms;
  Start(lim);
  auto c = Connect();
  ASSERT_TRUE(c->Send(Get("/api/app")));
  auto a = c->Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\"desktop\":false,\"locked\":false,\"lock_enabled\":false,\"accounts\":false}\n");
  EXPECT_NE(Client::Lower(a.head).find("x-frame-options: deny"), std::string::npos);
  // HEAD carries the length but no body; the next answer on the same
  // connection must start cleanly.
  // (HEAD is not exempt from the body type rule.)
  ASSERT_TRUE(c->Send(
      "HEAD /api/app HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n" +
      Get("/api/nope")));
  a = c->Read(/*head=*/true);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(Client::Lower(a.head).find("content-length: 71"), std::string::npos) << a.head;
  a = c->Read();
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"error\":\"no such endpoint\"}\n");
  EXPECT_EQ(server_->Connections(), 1u);
  // Left idle, the connection is closed.
  auto t0 = Clock::now();
  EXPECT_TRUE(c->Closed());
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST_P(HttpServerTest, StreamedAnswersAreChunked) {
  Start(HttpLimits{});
  auto c = Connect();
  ASSERT_TRUE(
      c->Send(Get("/api/logs.csv", "Cookie: quellane_session=admin\r\n") +
              "HEAD /api/logs.csv HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Cookie: quellane_session=admin\r\nConnection: close\r\n\r\n"));
  std::string all = c->ReadAll();
  std::string head = all.substr(0, all.find("\r\n\r\n") + 4);
  EXPECT_NE(Client::Lower(head).find("transfer-encoding: chunked"), std::string::npos) << all;
  std::string rest = all.substr(head.size());
  EXPECT_TRUE(
      rest.starts_with("6\r\nrow 1\n\r\n6\r\nrow 2\n\r\n6\r\nrow 3\n\r\n0\r\n\r\nHTTP/1.1 200"))
      << rest;
  // The HEAD answer ends with its header.
  EXPECT_TRUE(rest.ends_with("\r\n\r\n")) << rest;
  EXPECT_EQ(rest.find("row", rest.find("HTTP/1.1")), std::string::npos) << rest;
}

TEST_P(HttpServerTest, AStreamThatBreaksEndsWithoutItsLastChunk) {
  Start(HttpLimits{});
  auto c = Connect();
  // The second request must never be answered: the connection is cut.
  ASSERT_TRUE(
      c->Send(Get("/api/logs.csv?broken", "Cookie: quellane_session=admin\r\n") + Get("/api/app")));
  std::string all = c->ReadAll();
  std::string rest = all.substr(all.find("\r\n\r\n") + 4);
  EXPECT_EQ(rest, "6\r\nrow 1\n\r\n6\r\nrow 2\n\r\n6\r\nrow 3\n\r\n") << all;
}

TEST_P(HttpServerTest, SlowHeadersAreCutAtTheHeaderTimeout) {
  HttpLimits lim;
  lim.header_timeout = 600ms;
  Start(lim);
  auto c = Connect();
  auto t0 = Clock::now();
  std::string req = Get("/api/app");
  bool closed = false;
  // One byte every 100 ms would take over 3 s for the whole request.
  for (char ch : req) {
    if (!c->Send(std::string_view(&ch, 1))) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
    if (Clock::now() - t0 > 1500ms) break;
  }
  if (!closed) closed = c->Closed();
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST_P(HttpServerTest, ConnectionsBeyondTheCapAreClosed) {
  HttpLimits lim;
  lim.max_connections = 3;
  Start(lim);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Connect());
    ASSERT_TRUE(held.back()->Send(Get("/api/app")));
    EXPECT_EQ(held.back()->Read().status, 200);
  }
  EXPECT_EQ(server_->Connections(), 3u);
  Client extra(addr_, GetParam());
  if (!GetParam()) {
    (void)extra.Send(Get("/api/app"));
    EXPECT_EQ(extra.Read().status, 0);
  } else {
    EXPECT_FALSE(extra.handshake_ok());
  }
  // A place that frees up is given to the next client.
  held.pop_back();
  for (int i = 0; i < 100 && server_->Connections() > 2; ++i) std::this_thread::sleep_for(10ms);
  auto c = Connect();
  ASSERT_TRUE(c->Send(Get("/api/app")));
  EXPECT_EQ(c->Read().status, 200);
}

TEST_P(HttpServerTest, OversizedHeadersAndBodiesAreRefused) {
  Start(HttpLimits{});
  {
    auto c = Connect();
    std::string huge = Get("/api/app", "X-Big: " + std::string(1 << 20, 'a') + "\r\n");
    (void)c->Send(huge);
    auto a = c->Read();
    EXPECT_EQ(a.status, 431);
    EXPECT_EQ(a.body, "{\"error\":\"request headers too large\"}\n");
  }
  {
    auto c = Connect();
    std::string body = "{\"x\":\"" + std::string(1 << 20, 'a') + "\"}";
    (void)c->Send(
        "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: quellane_session=admin\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    auto a = c->Read();
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.body.starts_with("{\"error\":\"request body: ")) << a.body;
    EXPECT_TRUE(c->Closed());
  }
  {
    // The same over chunked coding, where the size is known only late.
    auto c = Connect();
    std::string chunk(256 << 10, ' ');
    std::string req =
        "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: quellane_session=admin\r\n"
        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 5; ++i) req += "40000\r\n" + chunk + "\r\n";
    req += "0\r\n\r\n";
    (void)c->Send(req);
    auto a = c->Read();
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.body.starts_with("{\"error\":\"request body: ")) << a.body;
  }
  {
    // Just under the limit is read and served, on a connection kept open.
    auto c = Connect();
    std::string body = "{}" + std::string((1 << 20) - 2, ' ');
    ASSERT_TRUE(
        c->Send("PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: quellane_session=admin\r\n"
                "Content-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_EQ(c->Read().status, 200);
    ASSERT_TRUE(c->Send("GET /api/app HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(c->Read().status, 200);
  }
  {
    auto c = Connect();
    (void)c->Send("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(c->Read().status, 400);
  }
}

TEST_P(HttpServerTest, StopLetsARequestUnderWayFinish) {
  HttpLimits lim;
  Start(lim);
  slow_for_ = 500ms;
  auto idle = Connect();
  ASSERT_TRUE(idle->Send(Get("/api/app")));
  ASSERT_EQ(idle->Read().status, 200);
  auto busy = Connect();
  ASSERT_TRUE(busy->Send(Get("/api/status", "Cookie: quellane_session=admin\r\n")));
  std::this_thread::sleep_for(100ms);  // the request is under way
  auto t0 = Clock::now();
  base::Status stopped = server_->Stop();
  auto took = Clock::now() - t0;
  EXPECT_TRUE(stopped.ok()) << stopped.message();
  EXPECT_LT(took, 3s);
  auto a = busy->Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(Client::Lower(a.head).find("connection: close"), std::string::npos) << a.head;
  EXPECT_TRUE(idle->Closed());
  EXPECT_TRUE(serving_.get().ok());
  // Nothing listens any more.
  Client late(addr_, false);
  (void)late.Send(Get("/api/app"));
  EXPECT_EQ(late.Read().status, 0);
}

TEST_P(HttpServerTest, StopGivesUpOnARequestThatTakesTooLong) {
  HttpLimits lim;
  lim.stop_timeout = 300ms;
  Start(lim);
  slow_for_ = 1500ms;
  auto busy = Connect();
  ASSERT_TRUE(busy->Send(Get("/api/status", "Cookie: quellane_session=admin\r\n")));
  std::this_thread::sleep_for(100ms);
  auto t0 = Clock::now();
  base::Status stopped = server_->Stop();
  EXPECT_FALSE(stopped.ok());
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(busy->Read().status, 0);
}

TEST_P(HttpServerTest, OneAddressGetsOnlyItsShareOfConnections) {
  HttpLimits lim;
  lim.max_connections_per_address = 3;
  Start(lim);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Connect("127.0.0.2"));
    ASSERT_TRUE(held.back()->Send(Get("/api/app")));
    ASSERT_EQ(held.back()->Read().status, 200);
  }
  auto extra = Connect("127.0.0.2");
  if (!GetParam()) {
    (void)extra->Send(Get("/api/app"));
    EXPECT_EQ(extra->Read().status, 0);
  } else {
    EXPECT_FALSE(extra->handshake_ok());
  }
  // Another address is served meanwhile, and a freed place goes back to the
  // first one.
  auto other = Connect("127.0.0.3");
  ASSERT_TRUE(other->Send(Get("/api/app")));
  EXPECT_EQ(other->Read().status, 200);
  held.pop_back();
  ASSERT_TRUE(Soon([&] { return server_->Connections() == 3; }));
  auto again = Connect("127.0.0.2");
  ASSERT_TRUE(again->Send(Get("/api/app")));
  EXPECT_EQ(again->Read().status, 200);
}

TEST(ConnectionFitsTest, TotalShareAndLoopbackReserve) {
  HttpLimits lim;
  lim.max_connections = 100;
  lim.max_connections_per_address = 10;
  lim.loopback_reserve = 20;
  struct Case {
    std::size_t open, from_peer;
    bool loopback, fits;
  } cases[] = {
      {0, 0, false, true},    {79, 9, false, true},  {80, 0, false, false},  // the reserve
      {80, 0, true, true},    {99, 9, true, true},   {100, 0, true, false},  // the total
      {10, 10, false, false}, {10, 10, true, false},                         // the share
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionFits(lim, c.open, c.from_peer, c.loopback), c.fits)
        << c.open << " open, " << c.from_peer << " from the peer, loopback " << c.loopback;
  }
  // A cap set below the reserve still leaves half to everyone.
  lim.max_connections = 10;
  EXPECT_TRUE(ConnectionFits(lim, 4, 0, false));
  EXPECT_FALSE(ConnectionFits(lim, 5, 0, false));
}

TEST_P(HttpServerTest, IdleConnectionsCloseSoonerUntilSignedIn) {
  HttpLimits lim;
  lim.idle_timeout = 3s;
  lim.open_idle_timeout = 300ms;
  Start(lim);
  auto open = Connect();
  ASSERT_TRUE(open->Send(Get("/api/app")));
  ASSERT_EQ(open->Read().status, 200);
  auto refused = Connect();  // a wrong session signs nothing in
  ASSERT_TRUE(refused->Send(Get("/api/status", "Cookie: quellane_session=guess\r\n")));
  ASSERT_EQ(refused->Read().status, 401);
  auto signed_in = Connect();
  ASSERT_TRUE(signed_in->Send(Get("/api/status", "Cookie: quellane_session=admin\r\n")));
  ASSERT_EQ(signed_in->Read().status, 200);
  auto t0 = Clock::now();
  EXPECT_TRUE(open->Closed());
  EXPECT_TRUE(refused->Closed());
  EXPECT_LT(Clock::now() - t0, 2s);
  // The signed-in connection keeps the long idle time, also for a request
  // that needs no sign-in.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(signed_in->Send(Get("/api/app")));
  EXPECT_EQ(signed_in->Read().status, 200);
}

TEST_P(HttpServerTest, BodiesAreReadOnlyForRequestsThatMayProceed) {
  Start(HttpLimits{});
  const std::string put =
      "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n";
  struct Case {
    const char* what;
    std::string head;
    int status;
  } cases[] = {
      {"no session", put + "Content-Type: application/json\r\n\r\n", 401},
      {"a wrong token", put + "Authorization: Bearer nope\r\n\r\n", 401},
      {"cross-site", put + "Sec-Fetch-Site: cross-site\r\nCookie: quellane_session=admin\r\n\r\n",
       403},
      {"not JSON", put + "Content-Type: text/plain\r\nCookie: quellane_session=admin\r\n\r\n", 415},
      {"a foreign host",
       "PUT /api/config HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 1000000\r\n"
       "Content-Type: application/json\r\nCookie: quellane_session=admin\r\n\r\n",
       421},
  };
  for (const Case& c : cases) {
    // Only the headers are sent: the answer must not wait for the body.
    auto cl = Connect();
    auto t0 = Clock::now();
    ASSERT_TRUE(cl->Send(c.head)) << c.what;
    EXPECT_EQ(cl->Read().status, c.status) << c.what;
    EXPECT_LT(Clock::now() - t0, 2s) << c.what;
    EXPECT_TRUE(cl->Closed()) << c.what;
    EXPECT_EQ(server_->BodyBytesInFlight(), 0u) << c.what;
  }
  // A signed-in request is told to go on, and its body is read.
  auto cl = Connect();
  std::string body = "{}" + std::string(999998, ' ');
  ASSERT_TRUE(cl->Send(put + "Content-Type: application/json\r\nCookie: quellane_session=admin\r\n"
                             "Expect: 100-continue\r\n\r\n"));
  EXPECT_EQ(cl->Read().status, 100);
  EXPECT_EQ(server_->BodyBytesInFlight(), 1000000u);
  ASSERT_TRUE(cl->Send(body));
  EXPECT_EQ(cl->Read().status, 200);
  EXPECT_TRUE(Soon([&] { return server_->BodyBytesInFlight() == 0; }));
}

TEST_P(HttpServerTest, BodiesBeyondTheBudgetGet503) {
  HttpLimits lim;
  lim.body_budget_bytes = 2 << 20;  // a quarter, 512 KiB, for requests not signed in
  Start(lim);
  auto post = [](std::size_t length, std::string_view extra = "") {
    return "POST /api/nope HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           std::string(extra) + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // One stranger's body under way holds 400 KiB of the budget.
  auto slow = Connect();
  ASSERT_TRUE(slow->Send(post(400 << 10) + std::string(1024, ' ')));
  ASSERT_TRUE(Soon([&] { return server_->BodyBytesInFlight() == (400u << 10); }));
  {
    auto busy = Connect();
    ASSERT_TRUE(busy->Send(post(200 << 10)));
    auto a = busy->Read();
    EXPECT_EQ(a.status, 503);
    EXPECT_NE(Client::Lower(a.head).find("retry-after: 1\r\n"), std::string::npos) << a.head;
    EXPECT_TRUE(a.body.starts_with("{\"error\":")) << a.body;
  }
  {
    // Small bodies are not counted.
    auto small = Connect();
    ASSERT_TRUE(small->Send(post(1024) + std::string(1024, ' ')));
    EXPECT_EQ(small->Read().status, 404);
  }
  {
    // A signed-in request has the rest of the budget.
    auto admin = Connect();
    std::string body = "{}" + std::string((1 << 20) - 2, ' ');
    ASSERT_TRUE(admin->Send(
        "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: quellane_session=admin\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_EQ(admin->Read().status, 200);
  }
  ASSERT_TRUE(slow->Send(std::string((400 << 10) - 1024, ' ')));
  EXPECT_EQ(slow->Read().status, 404);
  EXPECT_TRUE(Soon([&] { return server_->BodyBytesInFlight() == 0; }));
  auto later = Connect();
  ASSERT_TRUE(later->Send(post(200 << 10) + std::string(200 << 10, ' ')));
  EXPECT_EQ(later->Read().status, 404);
}

TEST_P(HttpServerTest, ForeignHostNamesAreRefused) {
  Start(HttpLimits{});
  std::string port = addr_.substr(addr_.rfind(':') + 1);
  char self[256] = {};
  ASSERT_EQ(gethostname(self, sizeof self - 1), 0);
  std::string own_ip;  // an address of an interface other than loopback, if any
  for (const InterfaceAddress& a : InterfaceAddresses()) {
    if (a.up && !a.loopback && a.ip.find('.') != std::string::npos) own_ip = a.ip;
  }
  struct Case {
    std::string host_lines;  // the Host header lines sent
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: 127.0.0.1\r\n", 200},
      {"Host: 127.9.9.9\r\n", 200},
      {"Host: [::1]:" + port + "\r\n", 200},
      {"Host: [::ffff:127.0.0.1]\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: LocalHost.\r\n", 200},
      {"Host: console.localhost\r\n", 200},
      {"Host: admin.example.org\r\n", 200},
      {"Host: Admin.Example.ORG.:443\r\n", 200},
      {"Host: " + std::string(self) + "\r\n", 200},
      {"", 200},  // no Host: not a browser
      {"Host: evil.example\r\n", 421},
      {"Host: evil.example:" + port + "\r\n", 421},
      {"Host: 127.0.0.1.evil.example\r\n", 421},
      {"Host: localhost.evil.example\r\n", 421},
      {"Host: example.org\r\n", 421},
      {"Host: 192.0.2.1\r\n", 421},
      {"Host: 2130706433\r\n", 421},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", 400},
      {"Host: evil example\r\n", 400},
      {"Host: [::1\r\n", 400},
      {"Host: ::1\r\n", 400},
      {"Host: localhost:http\r\n", 400},
  };
  auto c = Connect();
  for (const Case& k : cases) {
    ASSERT_TRUE(c->Send("GET /api/app HTTP/1.1\r\n" + k.host_lines + "\r\n")) << k.host_lines;
    auto a = c->Read();
    EXPECT_EQ(a.status, k.status) << k.host_lines;
    if (a.status == 0) c = Connect();
  }
  if (!own_ip.empty()) {
    ASSERT_TRUE(c->Send("GET /api/app HTTP/1.1\r\nHost: " + own_ip + ":" + port + "\r\n\r\n"));
    EXPECT_EQ(c->Read().status, 200) << own_ip;
  }
  // A refused request reaches neither the sign-in nor the endpoint.
  int lookups = auth_->session_lookups;
  ASSERT_TRUE(
      c->Send("GET /api/status HTTP/1.1\r\nHost: evil.example\r\n"
              "Cookie: quellane_session=admin\r\n\r\n"));
  EXPECT_EQ(c->Read().status, 421);
  EXPECT_EQ(auth_->session_lookups, lookups);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, HttpServerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

TEST(HttpServerTLSTest, RefusesVersionsBelowTLS12) {
  auto ctx = ServerTLS();
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  Options opts;
  opts.Config.bind = "127.0.0.1";
  opts.Config.password_hash = *base::BcryptHash("correct horse", 4);
  opts.TLS = ctx;
  auto s = Server::New(std::move(opts));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Listen().ok());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
  EXPECT_EQ((*s)->handler().fingerprint().size(), 64u);
  EXPECT_TRUE((*s)->handler().secure());
  EXPECT_TRUE((*s)->Stop().ok());
}

}  // namespace
}  // namespace varuzozor::admin
