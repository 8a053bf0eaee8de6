#include "web/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace varuzozor::web {
namespace {

// Answers every request with an endless body.
class Endless final : public Handler {
 public:
  Plan Start(Request&) override {
    Plan p;
    p.response.source = [](char* buf, std::size_t cap) -> base::Result<std::size_t> {
      std::memset(buf, 'x', cap);
      return cap;
    };
    return p;
  }
  Response Answer(Request&) override { return ErrorResponse(404, "none"); }
  Response Refuse(int status, std::string_view m) override { return ErrorResponse(status, m); }
};

int Connect(const std::string& addr) {
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// A client that asks for a body and never reads it is cut once its pieces
// stand still for the io timeout, instead of holding its connection forever.
TEST(HttpServerTest, AClientThatNeverReadsIsCut) {
  Endless handler;
  HttpOptions o;
  o.handler = &handler;
  o.limits.io_timeout = std::chrono::milliseconds(300);
  o.limits.io_threads = 1;
  HttpServer srv(std::move(o));
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").ok());
  std::thread serving([&] { (void)srv.Serve(); });
  int fd = Connect(srv.Addr());
  std::string req = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // never reading
  // Drain: the stream must end (the server closed), not go on forever.
  char buf[1 << 16];
  std::size_t total = 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "still sending after " << total << " bytes";
  }
  EXPECT_GT(total, 0u);
  ::close(fd);
  ASSERT_TRUE(srv.Stop().ok());
  serving.join();
}

}  // namespace
}  // namespace varuzozor::web
