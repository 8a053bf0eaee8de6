// A small HTTP/1.1 receiver on 127.0.0.1 for the webhook tests: keeps
// connections alive, records every request, and answers as the test says
// (status, no answer, a reset, or an endless body).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varuzozor::hooks::testing {

struct Request {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct Answer {
  enum Kind { kStatus, kHang, kReset, kEndlessBody } kind = kStatus;
  int status = 200;
  std::string extra;  // more header lines, each ending in CRLF
  static Answer WithStatus(int s) {
    Answer a;
    a.status = s;
    return a;
  }
  static Answer Of(Kind k) {
    Answer a;
    a.kind = k;
    return a;
  }
};

class Receiver {
 public:
  // `plan` picks the answer for the n-th request (from 0).
  explicit Receiver(std::function<Answer(int n, const Request&)> plan = {})
      : plan_(std::move(plan)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~Receiver() {
    stop_ = true;
    Release();
    shutdown(fd_, SHUT_RDWR);
    accept_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_.load(); }
  // Lets the requests held by kHang answer 200.
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::size_t count() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_.size();
  }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  // Waits until `n` requests arrived; false after `timeout`.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void Accept() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (stop_) {
        close(c);
        return;
      }
      connections_++;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  // Reads until `pattern` is in `buf` or the peer goes; polls so that the
  // destructor can end it.
  bool ReadUntil(int c, std::string& buf, const std::function<bool()>& done) {
    char tmp[65536];
    while (!done()) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 100) == 0) {
        if (stop_) return false;
        continue;
      }
      ssize_t n = read(c, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  void Serve(int c) {
    std::string buf;
    for (;;) {
      if (!ReadUntil(c, buf, [&] { return buf.find("\r\n\r\n") != std::string::npos; })) break;
      auto end = buf.find("\r\n\r\n");
      Request r;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      auto line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      r.method = first.substr(0, first.find(' '));
      r.target = first.substr(first.find(' ') + 1);
      r.target = r.target.substr(0, r.target.find(' '));
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        auto colon = h.find(':');
        std::string name = h.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        r.headers[name] = value;
        pos = e + 2;
      }
      std::size_t len =
          r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
      if (!ReadUntil(c, buf, [&] { return buf.size() >= len; })) break;
      r.body = buf.substr(0, len);
      buf.erase(0, len);
      int n;
      {
        std::lock_guard<std::mutex> l(mu_);
        n = static_cast<int>(requests_.size());
        requests_.push_back(r);
        cv_.notify_all();
      }
      Answer a = plan_ ? plan_(n, r) : Answer{};
      if (a.kind == Answer::kReset) {
        linger lg{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        break;
      }
      if (a.kind == Answer::kHang) {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return released_ || stop_; });
        if (stop_) break;
        a.status = 200;
      }
      if (a.kind == Answer::kEndlessBody) {
        std::string h =
            "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: 1073741824\r\n\r\n";
        if (!Send(c, h)) break;
        std::string chunk(1 << 16, 'x');
        while (!stop_ && Send(c, chunk)) {
        }
        break;
      }
      std::string resp = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n" + a.extra +
                         "Content-Length: 2\r\n\r\nok";
      if (!Send(c, resp)) break;
    }
    close(c);
  }

  bool Send(int c, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::function<Answer(int, const Request&)> plan_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread accept_;
  std::vector<std::thread> conns_;  // touched by the accept thread, joined after it
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  bool released_ = false;
};

}  // namespace varuzozor::hooks::testing
