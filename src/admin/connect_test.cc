// This computer's addresses: the interface filter as a table, and the public
// address lookup against a small HTTP server on loopback (the real echo
// service is never contacted by tests).
#include "admin/connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace varuzozor::admin {
namespace {

TEST(ConnectTest, LocalHostsFilterAndOrder) {
  const InterfaceAddress in[] = {
      {"lo", true, true, "127.0.0.1"},
      {"eth0", true, false, "203.0.113.5"},    // public
      {"eth0", true, false, "fe80::1"},        // IPv6: not listed
      {"eth0", true, false, "169.254.1.2"},    // link-local
      {"eth0", true, false, ""},               // no IP address (link layer)
      {"wlan0", true, false, "192.168.1.10"},  // lan
      {"wlan0", true, false, "0.0.0.0"},
      {"eth1", false, false, "10.1.2.3"},  // down
      {"docker0", true, false, "172.17.0.1"},
      {"br-1a2b", true, false, "172.18.0.1"},
      {"veth12", true, false, "172.17.0.2"},
      {"vEthernet (WSL)", true, false, "172.20.0.1"},
      {"virbr0", true, false, "192.168.122.1"},
      {"lo2", true, false, "192.0.2.1"},      // named like loopback
      {"tun0", true, false, "172.31.255.1"},  // 172.16.0.0/12: lan
      {"tun0", true, false, "172.32.0.1"},    // just outside it: public
      {"ens3", true, false, "10.0.0.7"},
      {"ens4", true, false, "127.1.2.3"},  // loopback range on a real card
  };
  std::vector<Host> got = LocalHosts(in);
  std::vector<std::string> rows;
  for (const Host& h : got) rows.push_back(h.ip + " " + h.kind + " " + h.name);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "192.168.1.10 lan wlan0",
                      "172.31.255.1 lan tun0",
                      "10.0.0.7 lan ens3",
                      "203.0.113.5 public eth0",
                      "172.32.0.1 public tun0",
                  }));
  EXPECT_EQ(boost::json::value(ToJson(Host{"10.0.0.7", "lan", ""})),
            boost::json::value(boost::json::object{{"ip", "10.0.0.7"}, {"kind", "lan"}}));
  // The real list goes through the same filter without failing.
  for (const Host& h : LocalHosts(InterfaceAddresses())) EXPECT_FALSE(h.ip.starts_with("127."));
}

// Answers one HTTP request on 127.0.0.1 with a fixed response.
class OneShot {
 public:
  explicit OneShot(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), n), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::read(c, buf, sizeof buf);
        if (got <= 0) break;
        req.append(buf, static_cast<std::size_t>(got));
      }
      request_ = req;
      // An empty response: silence until the client gives up.
      if (!response_.empty()) {
        (void)!::write(c, response_.data(), response_.size());
        ::shutdown(c, SHUT_WR);
      }
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
  }
  ~OneShot() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& request() const { return request_; }

 private:
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

std::string Answer(std::string status, std::string body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(ConnectTest, PublicAddressLookup) {
  struct Case {
    std::string response;
    std::string ip;  // empty: the lookup fails
  };
  const Case cases[] = {
      {Answer("200 OK", " 203.0.113.7\n"), "203.0.113.7"},
      {Answer("200 OK", "2001:DB8::0:1"), "2001:db8::1"},
      {Answer("200 OK", "::ffff:198.51.100.1"), "198.51.100.1"},
      {Answer("200 OK", "not an address"), ""},
      {Answer("200 OK", ""), ""},
      {Answer("500 Internal Server Error", "203.0.113.7"), ""},
      {Answer("302 Found", "203.0.113.7"), ""},
      // Only the first 64 bytes count.
      {Answer("200 OK", std::string(60, ' ') + "203.0.113.7"), ""},
      {Answer("200 OK", "203.0.113.7" + std::string(100, ' ')), "203.0.113.7"},
  };
  for (const Case& c : cases) {
    OneShot server(c.response);
    auto got = PublicIP(server.url(), std::chrono::seconds(5));
    if (c.ip.empty()) {
      EXPECT_FALSE(got.ok()) << c.response;
      EXPECT_FALSE(base::Is(got.status(), kErrLookupNotBuilt));
    } else {
      ASSERT_TRUE(got.ok()) << c.response << ": " << got.status().message();
      EXPECT_EQ(*got, c.ip);
    }
    EXPECT_TRUE(server.request().starts_with("GET / HTTP/1.1\r\n")) << server.request();
  }
}

TEST(ConnectTest, PublicAddressLookupGivesUp) {
  // A server that accepts and never answers.
  OneShot silent("");
  auto start = std::chrono::steady_clock::now();
  auto got = PublicIP(silent.url(), std::chrono::milliseconds(300));
  EXPECT_FALSE(got.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(base::Is(got.status(), kErrLookupNotBuilt));
}

}  // namespace
}  // namespace varuzozor::admin
