#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "hooks/process.h"
#include "scan/scan.h"

namespace varuzozor::scan {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 64 * 1024;
// clamd's answers are one short line; anything longer is not one.
constexpr std::size_t kMaxReply = 4096;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string Err(std::string_view what, int err) { return std::string(what) + ": " + strerror(err); }

// Waits until `fd` is ready for `events` before `deadline`; "" or why not.
std::string Wait(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return "timed out";
    struct pollfd p = {fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (rc > 0) return "";
    if (rc < 0 && errno != EINTR) return Err("poll", errno);
  }
}

std::string SendAll(int s, const char* data, std::size_t len, Clock::time_point deadline) {
  while (len > 0) {
    if (auto w = Wait(s, POLLOUT, deadline); !w.empty()) return "sending: " + w;
    ssize_t n = ::send(s, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Err("sending", errno);
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return "";
}

// Reads one answer, ended by NUL (the z commands) or by the connection's end.
std::string ReadReply(int s, Clock::time_point deadline, std::string& reply) {
  char buf[512];
  while (reply.size() < kMaxReply) {
    if (auto w = Wait(s, POLLIN, deadline); !w.empty()) return "waiting for the answer: " + w;
    ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Err("reading the answer", errno);
    }
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.find('\0') != std::string::npos) break;
  }
  if (auto z = reply.find('\0'); z != std::string::npos) reply.resize(z);
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
  if (reply.empty()) return "clamd closed the connection without an answer";
  return "";
}

// "<source>: OK", "<source>: <name> FOUND", or anything else: an error.
Result Parse(const std::string& reply) {
  Result r;
  auto colon = reply.find(": ");
  std::string_view rest = colon == std::string::npos ? std::string_view(reply)
                                                     : std::string_view(reply).substr(colon + 2);
  if (rest == "OK") {
    r.kind = Result::kClean;
  } else if (rest.ends_with(" FOUND")) {
    r.kind = Result::kInfected;
    r.signature = std::string(rest.substr(0, rest.size() - 6));
  } else {
    r.error = "clamd answered " + reply;
  }
  return r;
}

int Connect(const std::string& address, Clock::time_point deadline, std::string& err,
            bool& is_unix) {
  is_unix = address.starts_with("unix:");
  int s;
  if (is_unix) {
    std::string path = address.substr(5);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
      err = "socket path too long";
      return -1;
    }
    memcpy(sa.sun_path, path.data(), path.size());
    s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0 || (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 &&
                  errno != EINPROGRESS && errno != EAGAIN)) {
      err = Err("connecting to " + address, errno);
      if (s >= 0) ::close(s);
      return -1;
    }
  } else {
    std::string hp = address.substr(4);
    auto colon = hp.rfind(':');
    std::string host = hp.substr(0, colon), port = hp.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    struct addrinfo hints {
    }, *ai = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &ai); rc != 0) {
      err = "resolving " + host + ": " + gai_strerror(rc);
      return -1;
    }
    s = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int rc = s < 0 ? -1 : ::connect(s, ai->ai_addr, ai->ai_addrlen);
    int e = errno;
    freeaddrinfo(ai);
    if (s < 0 || (rc < 0 && e != EINPROGRESS)) {
      err = Err("connecting to " + address, e);
      if (s >= 0) ::close(s);
      return -1;
    }
  }
  if (auto w = Wait(s, POLLOUT, deadline); !w.empty()) {
    err = "connecting to " + address + ": " + w;
    ::close(s);
    return -1;
  }
  int so = 0;
  socklen_t len = sizeof so;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &so, &len) == 0 && so != 0) {
    err = Err("connecting to " + address, so);
    ::close(s);
    return -1;
  }
  return s;
}

// zFILDES: clamd reads the file itself through the descriptor passed along.
std::string SendDescriptor(int s, int fd, Clock::time_point deadline) {
  static constexpr char kCmd[] = "zFILDES";
  if (auto e = SendAll(s, kCmd, sizeof kCmd, deadline); !e.empty()) return e;
  if (auto w = Wait(s, POLLOUT, deadline); !w.empty()) return "sending: " + w;
  char byte = 0;
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof(int));
  if (::sendmsg(s, &msg, MSG_NOSIGNAL) < 0) return Err("passing the descriptor", errno);
  return "";
}

// zINSTREAM: the content in chunks, each after its length (4 bytes, big
// endian), ended by a chunk of length 0.
std::string Stream(int s, int fd, Clock::time_point deadline) {
  static constexpr char kCmd[] = "zINSTREAM";
  if (auto e = SendAll(s, kCmd, sizeof kCmd, deadline); !e.empty()) return e;
  std::vector<char> buf(4 + kChunk);
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf.data() + 4, kChunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err("reading the upload", errno);
    uint32_t len = htonl(static_cast<uint32_t>(n));
    memcpy(buf.data(), &len, 4);
    if (auto e = SendAll(s, buf.data(), 4 + static_cast<std::size_t>(n), deadline); !e.empty()) {
      // clamd stops reading past its StreamMaxLength and says so.
      return e;
    }
    if (n == 0) return "";
    at += n;
  }
}

}  // namespace

Result ScanWithClamd(const std::string& address, int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Result r;
  bool is_unix = false;
  Fd s(Connect(address, deadline, r.error, is_unix));
  if (s.get() < 0) return r;
  std::string e = is_unix ? SendDescriptor(s.get(), fd, deadline) : Stream(s.get(), fd, deadline);
  std::string reply;
  std::string re = ReadReply(s.get(), deadline, reply);
  if (!reply.empty()) {
    r = Parse(reply);
    if (r.kind == Result::kError && is_unix && reply.find("UNKNOWN COMMAND") != std::string::npos) {
      // A clamd that can't take descriptors still takes the content.
      Fd again(Connect(address, deadline, r.error, is_unix));
      if (again.get() < 0) return r;
      e = Stream(again.get(), fd, deadline);
      reply.clear();
      re = ReadReply(again.get(), deadline, reply);
      if (!reply.empty()) return Parse(reply);
      r.error = e.empty() ? re : e;
    }
    return r;
  }
  r.error = "clamd at " + address + ": " + (e.empty() ? re : e);
  return r;
}

Result ScanWithCommand(const std::vector<std::string>& argv, int fd,
                       std::chrono::milliseconds limit) {
  hooks::internal::ProgramPlan plan;
  plan.path = argv[0];
  // The program runs as this user: our descriptor's entry in /proc names
  // the file without a name in any folder.
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    plan.args.push_back(argv[i] == "{path}" ? path : argv[i]);
  }
  plan.limit = limit;
  hooks::internal::ProgramOutcome out = hooks::internal::RunProgram(plan);
  Result r;
  if (!out.start_error.ok()) {
    r.error = "starting " + plan.path + ": " + out.start_error.message();
  } else if (out.timed_out) {
    r.error = plan.path + " timed out and was killed";
  } else if (out.exited && out.exit_code == 0) {
    r.kind = Result::kClean;
  } else if (out.exited && out.exit_code == 1) {
    r.kind = Result::kInfected;
    // The program's first line, if it said what it found.
    std::string first = out.output.substr(0, out.output.find('\n'));
    while (!first.empty() && (first.back() == ' ' || first.back() == '\r')) first.pop_back();
    r.signature = first.substr(0, 200);
  } else if (out.exited) {
    r.error = plan.path + " exited with " + std::to_string(out.exit_code);
  } else {
    r.error = plan.path + " was killed by signal " + std::to_string(out.signal);
  }
  return r;
}

struct Scanner::Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
  std::vector<std::thread> threads;

  static void Work(std::shared_ptr<Pool> p) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> l(p->mu);
        p->cv.wait(l, [&] { return p->stop || !p->jobs.empty(); });
        if (p->jobs.empty()) return;
        job = std::move(p->jobs.front());
        p->jobs.pop_front();
      }
      job();
    }
  }
};

Scanner::Scanner(config::ScanConfig cfg, std::string quarantine_dir, int threads)
    : cfg_(std::move(cfg)),
      quarantine_dir_(std::move(quarantine_dir)),
      pool_(std::make_shared<Pool>()) {
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < threads; ++i) pool_->threads.emplace_back(Pool::Work, pool_);
}

Scanner::~Scanner() {
  {
    std::lock_guard<std::mutex> l(pool_->mu);
    pool_->stop = true;
  }
  pool_->cv.notify_all();
  // A job holds the last reference when its file system goes with it: that
  // thread finishes on its own (it holds the pool).
  for (std::thread& t : pool_->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void Scanner::Run(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> l(pool_->mu);
    pool_->jobs.push_back(std::move(job));
  }
  pool_->cv.notify_one();
}

vfs::Checker::Verdict Scanner::Check(int fd, int64_t bytes, std::string_view path) {
  constexpr int64_t kMiB = 1 << 20;
  if (cfg_.max_mb > 0 && bytes > cfg_.max_mb * kMiB) {
    if (cfg_.refuse_unscanned) return {false, "too large to scan", ""};
    return {};
  }
  const std::chrono::milliseconds limit(1000 *
                                        (cfg_.timeout_seconds > 0 ? cfg_.timeout_seconds : 120));
  Result r = cfg_.clamd.empty() ? ScanWithCommand(cfg_.command, fd, limit)
                                : ScanWithClamd(cfg_.clamd, fd, limit);
  switch (r.kind) {
    case Result::kClean:
      return {};
    case Result::kInfected:
      return {false, "infected", r.signature.empty() ? "unnamed" : r.signature};
    case Result::kError:
      break;
  }
  if (cfg_.on_error == "publish") return {};
  return {false, "scan failed: " + r.error, ""};
}

void Scanner::Reject(int fd, std::string_view path) {
  if (!cfg_.quarantine || quarantine_dir_.empty()) return;
  if (::mkdir(quarantine_dir_.c_str(), 0700) < 0 && errno != EEXIST) return;
  std::string base(
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
  for (char& c : base) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  unsigned char rnd[4] = {};
  (void)base::RandomBytes(rnd, sizeof rnd);
  std::string stamp = base::FormatRFC3339Nano(base::UtcTimestamp(base::SysTime::clock::now()));
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  std::string name = quarantine_dir_ + "/" + stamp + "-" +
                     base::HexEncode(std::string_view(reinterpret_cast<char*>(rnd), 4)) + "-" +
                     (base.empty() ? "upload" : base);
  Fd out(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return;
  loff_t in = 0;
  for (;;) {
    ssize_t n = copy_file_range(fd, &in, out.get(), nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && in == 0) {
      char buf[kChunk];
      for (ssize_t m; (m = ::pread(fd, buf, sizeof buf, in)) > 0; in += m) {
        if (::write(out.get(), buf, static_cast<std::size_t>(m)) != m) break;
      }
    }
    break;
  }
}

}  // namespace varuzozor::scan
