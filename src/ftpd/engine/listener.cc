// Listening sockets and the plain Listener (no Boost.Asio here).
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "ftpd/engine/engine.h"

namespace varuzozor::ftpd::engine {
namespace {

// The largest backlog the kernel takes; listen() clamps it to somaxconn.
constexpr int kBacklog = 65535;

// Splits at the last colon, so "[::1]:21" gives host "::1" and port "21", while ":2121" gives an
// empty host, which ListenSocket takes to mean all addresses. host and port are already
// overwritten when the port check fails, so use them only on success.
base::Status SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error("address " + std::string(address) + ": missing port");
  }
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    // Brackets are what make an IPv6 host unambiguous: "::1:21" without them leaves "::1" before
    // the last colon and is rejected below.
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return base::Error("address " + std::string(address) + ": too many colons");
  }
  host = std::string(h);
  port = std::string(address.substr(colon + 1));
  int value = -1;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole string must be a number: "21x" stops at the x, "-1" parses but is below 0. Port 0
  // passes, and bind then lets the kernel choose a port. The std::stoi in ListenSocket relies on
  // this check.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value < 0 ||
      value > 65535) {
    return base::Error("address " + std::string(address) + ": invalid port");
  }
  return base::OkStatus();
}

// On success the caller owns the returned non-blocking descriptor; the failure paths after
// socket() close it first.
base::Result<int> ListenOn(const sockaddr* sa, socklen_t len, bool dual_stack) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return base::ErrnoError("socket", errno);
  // SO_REUSEADDR has to be set before bind, so that a restart isn't refused while old connections
  // linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Set explicitly both ways, because the default is a system setting; it too must come before
  // bind.
  if (sa->sa_family == AF_INET6) {
    int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
  }
  if (::bind(fd, sa, len) != 0) {
    // Saved first, since close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::ErrnoError("bind", err);
  }
  if (::listen(fd, kBacklog) != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoError("listen", err);
  }
  return fd;
}

// Owns the descriptor and closes it on destruction, so nothing else may close it.
class TCPListener : public Listener {
 public:
  explicit TCPListener(int fd) : fd_(fd) {}
  ~TCPListener() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const override { return fd_; }
  base::Result<Accepted> Accept() override {
    while (true) {
      // With a non-blocking listening socket and an empty queue this fails with EAGAIN, which goes
      // back to the caller as an error. SOCK_NONBLOCK isn't passed, so on Linux the accepted
      // socket is blocking.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return Accepted{c, "", nullptr, {}};
      // A signal, or a peer that gave up while still queued, says nothing about the listener, so
      // the next connection is tried.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return base::ErrnoError("accept", errno);
    }
  }

 private:
  int fd_;
};

}  // namespace

base::Result<int> ListenSocket(std::string_view address) {
  std::string host, port;
  VZ_RETURN_IF_ERROR(SplitHostPort(address, host, port));
  if (host.empty()) {
    // All addresses: IPv6 with IPv4 mapped in when the host has IPv6.
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(std::stoi(port)));
    auto fd = ListenOn(reinterpret_cast<sockaddr*>(&a6), sizeof(a6), true);
    // Only errors that mean IPv6 is unavailable lead to the IPv4 attempt; others, such as
    // EADDRINUSE, are returned at once.
    if (fd.ok() || (base::ErrnoOf(fd.status()) != EAFNOSUPPORT &&
                    base::ErrnoOf(fd.status()) != EADDRNOTAVAIL)) {
      if (!fd.ok()) return base::Wrap(fd.status(), "listen on " + std::string(address));
      return fd;
    }
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    // Already in network byte order, so no second htons.
    a4.sin_port = a6.sin6_port;
    auto fd4 = ListenOn(reinterpret_cast<sockaddr*>(&a4), sizeof(a4), false);
    if (!fd4.ok()) return base::Wrap(fd4.status(), "listen on " + std::string(address));
    return fd4;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Error("listen on " + std::string(address) + ": " + gai_strerror(rc));
  }
  base::Status last = base::Error("listen on " + std::string(address) + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // The first address that listens wins. Without dual_stack, "[::]:21" takes IPv6 only, unlike
    // ":21".
    auto fd = ListenOn(ai->ai_addr, ai->ai_addrlen, false);
    if (fd.ok()) {
      ::freeaddrinfo(res);
      return fd;
    }
    // Only the last address's failure is reported if none works.
    last = base::Wrap(fd.status(), "listen on " + std::string(address));
  }
  ::freeaddrinfo(res);
  return last;
}

std::unique_ptr<Listener> NewTCPListener(int fd) { return std::make_unique<TCPListener>(fd); }

// Moves no bytes; ENOSYS lets a caller tell an unsupported operation from a failed transfer.
base::Result<std::size_t> File::SendTo(int, int64_t, std::size_t) {
  return base::ErrnoError("sendfile", ENOSYS);
}

base::Result<std::size_t> File::WriteFrom(int, std::size_t) {
  return base::ErrnoError("splice", ENOSYS);
}

namespace {

class ReadHash final : public FileHash {
 public:
  ReadHash(File& file, base::HashAlgorithm alg, int64_t start, int64_t end)
      : file_(file), hash_(alg, start, end, 0) {}
  base::Result<bool> Step() override {
    // The range is read through the File's own ReadAt, so hashing needs no descriptor here.
    return hash_.Step(base::ReadAtFn([this](std::span<char> buf, int64_t offset) {
                        return file_.ReadAt(buf, offset);
                      }),
                      kStepBytes);
  }
  int64_t hashed() const override { return hash_.hashed(); }
  const std::string& digests() const override { return hash_.digests(); }

 private:
  static constexpr std::size_t kStepBytes = 16 << 20;
  File& file_;  // the caller keeps it open while it hashes
  base::RangeHash hash_;
};

}  // namespace

// The result keeps a reference to this File, which must therefore outlive it.
base::Result<std::unique_ptr<FileHash>> File::StartHash(base::HashAlgorithm alg, int64_t start,
                                                        int64_t end) {
  return std::unique_ptr<FileHash>(std::make_unique<ReadHash>(*this, alg, start, end));
}

}  // namespace varuzozor::ftpd::engine
