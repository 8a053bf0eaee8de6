// A stand-in central installation for the tests: HTTP or HTTPS (with a fresh
// self-signed certificate) on 127.0.0.1, one connection at a time, answering
// every request as the test last said and recording what was asked.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/digest.h"
#include "base/encoding.h"
#include "keys/keys.h"

namespace varuzozor::core::testing {

class TestCentral {
 public:
  struct Answer {
    std::string status = "200 OK";
    std::string body;
    std::string headers;  // more header lines, each ending in CRLF
  };

  explicit TestCentral(bool tls) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-answer
    if (tls) {
      auto pem = keys::SelfSigned();
      cert_pem_ = pem->cert_pem;
      auto pair = keys::ParseKeyPair(pem->cert_pem, pem->key_pem, "cert", "key");
      ctx_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
      SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
      (void)pair->UseIn(ctx_.get());
      unsigned char* der = nullptr;
      int n = i2d_X509(pair->chain[0].get(), &der);
      fingerprint_ = base::Sha256Hex(std::string_view(reinterpret_cast<char*>(der), n));
      OPENSSL_free(der);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestCentral() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  void Set(Answer a) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(a);
  }
  // "https://127.0.0.1:port" (or http), without a path.
  std::string url(const std::string& host = "127.0.0.1") const {
    return std::string(ctx_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
  }
  const std::string& cert_pem() const { return cert_pem_; }
  // SHA-256 of the certificate's DER bytes, 64 lower-case hex digits.
  const std::string& fingerprint() const { return fingerprint_; }
  int requests() const { return requests_.load(); }
  std::string last_request() const {
    std::lock_guard<std::mutex> l(mu_);
    return last_request_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
    }
    auto read = [&](char* b, int n) { return ssl ? SSL_read(ssl, b, n) : (int)::recv(c, b, n, 0); };
    auto write = [&](const char* b, int n) {
      return ssl ? SSL_write(ssl, b, n) : (int)::send(c, b, n, MSG_NOSIGNAL);
    };
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      int n = read(buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, n);
    }
    Answer a;
    {
      std::lock_guard<std::mutex> l(mu_);
      last_request_ = req;
      a = answer_;
    }
    ++requests_;
    std::string out = "HTTP/1.1 " + a.status + "\r\nContent-Length: " +
                      std::to_string(a.body.size()) + "\r\nConnection: close\r\n" + a.headers +
                      "\r\n" + a.body;
    for (std::size_t done = 0; done < out.size();) {
      int n = write(out.data() + done, static_cast<int>(std::min<std::size_t>(out.size() - done, 1 << 16)));
      if (n <= 0) break;
      done += n;
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  std::shared_ptr<SSL_CTX> ctx_;
  std::string cert_pem_, fingerprint_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  Answer answer_;
  std::string last_request_;
  std::thread thread_;
};

}  // namespace varuzozor::core::testing
