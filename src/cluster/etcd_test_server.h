// A real etcd for tests: one member on loopback, with a data folder and
// free ports of its own, stopped by its process id.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cluster/etcd.h"

namespace varuzozor::cluster::testing {

// A port that was free a moment ago on 127.0.0.1.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

// Runs a program to its end; whether it exited with 0.
inline bool RunTool(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// One etcd member on loopback with a data folder of its own.
class EtcdServer {
 public:
  ~EtcdServer() { Stop(); }

  // Starts it and waits until it answers; false when it does not. With
  // `tls`, it speaks https with a certificate for 127.0.0.1 from a CA of the
  // test's own and wants a client certificate from that CA.
  bool Start(bool tls = false) {
    // A port found free may be taken again before etcd binds it: then etcd
    // exits, and another pair of ports is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (StartOnce(tls)) return true;
      Stop();
    }
    return false;
  }

  bool StartOnce(bool tls) {
    char tmpl[] = "/tmp/vz-etcd-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    int client = FreePort();
    int peer = FreePort();
    if (client == 0 || peer == 0) return false;
    url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(client);
    std::string peer_url = "http://127.0.0.1:" + std::to_string(peer);
    args_ = {"etcd",
             "--name=t",
             "--data-dir=" + dir_ + "/data",
             "--listen-client-urls=" + url_,
             "--advertise-client-urls=" + url_,
             "--listen-peer-urls=" + peer_url,
             "--initial-advertise-peer-urls=" + peer_url,
             "--initial-cluster=t=" + peer_url,
             "--logger=zap",
             "--log-outputs=" + dir_ + "/log"};
    if (tls) {
      if (!MakeCertificates()) return false;
      args_.push_back("--cert-file=" + dir_ + "/server.pem");
      args_.push_back("--key-file=" + dir_ + "/server.key");
      args_.push_back("--trusted-ca-file=" + dir_ + "/ca.pem");
      args_.push_back("--client-cert-auth");
    }
    return Resume();
  }

  // Stops it and keeps its data, for Resume.
  void Pause() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  // Starts it again on its data and ports; false when it does not answer.
  bool Resume() {
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (std::string& a : args_) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("etcd", argv.data());
      _exit(127);
    }
    auto c = EtcdClient::New(ClientConfig(), std::chrono::milliseconds(500));
    for (int i = 0; i < 100; ++i) {
      if (c->Get("probe").ok()) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void Stop() {
    Pause();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

  const std::string& url() const { return url_; }
  const std::string& dir() const { return dir_; }
  // What a client needs to reach it (with a client certificate under TLS).
  config::EtcdConfig ClientConfig() const {
    config::EtcdConfig cfg;
    cfg.endpoints = {url_};
    if (url_.starts_with("https")) {
      cfg.ca_file = dir_ + "/ca.pem";
      cfg.cert_file = dir_ + "/client.pem";
      cfg.key_file = dir_ + "/client.key";
    }
    return cfg;
  }

 private:
  bool MakeCertificates() {
    const std::string d = dir_ + "/";
    std::string ext = d + "san.cnf";
    FILE* f = fopen(ext.c_str(), "w");
    if (f == nullptr) return false;
    fputs("subjectAltName=IP:127.0.0.1\n", f);
    fclose(f);
    auto leaf = [&](const std::string& name, bool san) {
      return RunTool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-keyout", d + name + ".key", "-out", d + name + ".csr", "-subj",
                      "/CN=" + name}) &&
             RunTool(san ? std::vector<std::string>{"openssl", "x509", "-req", "-in",
                                                    d + name + ".csr", "-CA", d + "ca.pem",
                                                    "-CAkey", d + "ca.key", "-CAcreateserial",
                                                    "-days", "2", "-out", d + name + ".pem",
                                                    "-extfile", ext}
                         : std::vector<std::string>{"openssl", "x509", "-req", "-in",
                                                    d + name + ".csr", "-CA", d + "ca.pem",
                                                    "-CAkey", d + "ca.key", "-CAcreateserial",
                                                    "-days", "2", "-out", d + name + ".pem"});
    };
    return RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "ca.key", "-out",
                    d + "ca.pem", "-days", "2", "-subj", "/CN=test-ca"}) &&
           leaf("server", true) && leaf("client", false) &&
           RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "other.key", "-out",
                    d + "other.pem", "-days", "2", "-subj", "/CN=other-ca"});
  }

 public:
 private:
  std::vector<std::string> args_;
  pid_t pid_ = 0;
  std::string dir_;
  std::string url_;
};

}  // namespace varuzozor::cluster::testing
