// The FTP endpoint as the program runs it (guarded listener, driver, engine,
// confined file system) from its control connection: line framing, the
// command parser and table, every command's argument handling and the data
// connections they start, on a private tmpfs.
//
// Input: the bytes a client sends on the control connection ("QUIT" is added
// at the end). "u" (all permissions) and "r" (read and list) sign in with the
// password "p". Whenever the server announces a passive port, the harness
// connects to it, sends a few bytes and reads what comes. Every reply must be
// framed as RFC 959 says, every event must be one JSON line, and nothing may
// change outside the account's home.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "base/json.h"
#include "config/config.h"
#include "ftpd/driver.h"
#include "fuzz_util.h"
#include "guard/guard.h"
#include "logbuf/console.h"

namespace vz = varuzozor;
using vz::fuzz::Check;
using namespace std::chrono_literals;

namespace {

std::string g_dir;   // holds only "root"
std::string g_root;  // the signed-in account's files

class CheckingSink : public vz::logbuf::Sink {
 public:
  void Write(std::string_view line) override {
    Check(!line.empty() && line.back() == '\n', "event line without its line feed", line);
    std::string_view body = line.substr(0, line.size() - 1);
    Check(body.find('\n') == std::string_view::npos, "event spans lines", line);
    auto v = vz::base::ParseJson(body);
    Check(v.ok() && v->is_object(), "event is not a JSON object", line);
  }
};

// Polls until no session is left.
bool WaitNoSessions(const vz::ftpd::Server& server, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (server.Sessions() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

vz::ftpd::Server* g_server;  // these live as long as the process
vz::guard::Guard* g_guard;
int g_port;  // where the server listens

// Checks that `replies` is a sequence of whole RFC 959 replies: single lines
// "ddd text", or "ddd-text" ... "ddd text" with the same code, every line
// ending in CRLF and holding no other CR or LF. A reply cut short by the
// server closing is allowed only as the last.
void CheckFraming(std::string_view replies) {
  std::size_t at = 0;
  std::string open_code;  // the code of a multi-line reply in progress
  while (at < replies.size()) {
    std::size_t nl = replies.find('\n', at);
    if (nl == std::string_view::npos) {
      Check(false, "reply text after the last line feed", replies.substr(at));
    }
    std::string_view line = replies.substr(at, nl - at);
    Check(!line.empty() && line.back() == '\r', "reply line without CR before LF", line);
    line.remove_suffix(1);
    Check(line.find('\r') == std::string_view::npos, "CR inside a reply line", line);
    bool coded = line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                 std::isdigit(static_cast<unsigned char>(line[1])) &&
                 std::isdigit(static_cast<unsigned char>(line[2])) &&
                 (line[3] == ' ' || line[3] == '-');
    if (open_code.empty()) {
      Check(coded, "a reply that does not start with a code", line);
      Check(line[0] >= '1' && line[0] <= '5', "reply code out of range", line);
      if (line[3] == '-') open_code = std::string(line.substr(0, 3));
    } else if (coded && line.substr(0, 3) == open_code && line[3] == ' ') {
      open_code.clear();
    }
    at = nl + 1;
  }
}

// The port of a 227 or 229 reply line, or 0.
int PassivePort(std::string_view line) {
  if (line.starts_with("227 ")) {
    std::size_t open = line.find('(');
    if (open == std::string_view::npos) return 0;
    int v[6];
    if (std::sscanf(std::string(line.substr(open)).c_str(), "(%d,%d,%d,%d,%d,%d)", &v[0], &v[1],
                    &v[2], &v[3], &v[4], &v[5]) != 6) {
      return 0;
    }
    return v[4] * 256 + v[5];
  }
  if (line.starts_with("229 ")) {
    std::size_t open = line.find("(|||");
    if (open == std::string_view::npos) return 0;
    return std::atoi(std::string(line.substr(open + 4)).c_str());
  }
  return 0;
}

int ConnectLoopback(int port) {
  if (port <= 0 || port > 65535) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

struct DataConn {
  int fd;
  bool sent = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = vz::fuzz::PrivateWorkDir("ftp", 256 << 20);
  g_root = g_dir + "/root";
  Check(mkdir(g_root.c_str(), 0755) == 0, "mkdir root");
  vz::base::Logger log(vz::logbuf::NewJsonHandler(std::make_shared<CheckingSink>()));

  // Any syntactically valid hash; the comparison below makes sign-in cheap.
  const std::string hash = "$2b$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
  std::vector<vz::config::UserConfig> users(2);
  users[0] = {.username = "u",
              .password_hash = hash,
              .home = ".",
              .permissions = {"read", "write", "delete", "list"}};
  users[1] = {.username = "r", .password_hash = hash, .home = ".", .permissions = {"read", "list"}};
  vz::auth::StoreOptions store_opts;
  store_opts.compare = [](std::string_view, std::string_view password) { return password == "p"; };
  auto store = vz::auth::NewStore(users, store_opts);
  Check(store.ok(), "NewStore");

  // Connections are counted but never refused, and no address is ever blocked.
  vz::config::SecurityConfig security;
  security.max_login_failures = 0;
  g_guard = new vz::guard::Guard(log, security);

  vz::ftpd::Options opts;
  opts.Config.protocol = "ftp";
  opts.Config.bind = "127.0.0.1";
  opts.Config.port = 0;
  opts.Door = std::make_shared<const vz::signin::Door>(vz::signin::Door::Options{
      .root = g_root, .users = vz::auth::Accounts::Of(*store), .guard = g_guard, .limits = nullptr});
  opts.Guard = g_guard;
  opts.Log = log;  // the driver adds "proto"
  auto server = vz::ftpd::Server::New(std::move(opts));
  Check(server.ok(), "ftpd::Server::New");
  g_server = server->release();
  Check(g_server->Listen().ok(), "Listen");
  std::thread([] { (void)g_server->Serve(); }).detach();
  std::string addr = g_server->Addr();
  g_port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  Check(g_port > 0, "listening port");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return -1;
  std::string input(reinterpret_cast<const char*>(data), size);
  input += "\r\nQUIT\r\n";

  int ctrl = ConnectLoopback(g_port);
  Check(ctrl >= 0, "connecting to the server");

  std::string replies;
  std::size_t written = 0, scanned = 0;
  std::vector<DataConn> data_conns;
  static const std::string kPayload = "uploaded by the fuzzer\n";
  auto deadline = std::chrono::steady_clock::now() + 3s;
  bool ctrl_open = true;
  while (ctrl_open && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    fds.push_back({ctrl, static_cast<short>(POLLIN | (written < input.size() ? POLLOUT : 0)), 0});
    for (const auto& d : data_conns) {
      fds.push_back({d.fd, static_cast<short>(POLLIN | (d.sent ? 0 : POLLOUT)), 0});
    }
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    if (fds[0].revents & POLLOUT) {
      ssize_t n = write(ctrl, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[8192];
      ssize_t n = read(ctrl, buf, sizeof buf);
      if (n <= 0 && !(n < 0 && errno == EAGAIN)) ctrl_open = false;
      if (n > 0) replies.append(buf, static_cast<std::size_t>(n));
      Check(replies.size() < (64u << 20), "replies grow without end");
    }
    for (std::size_t i = data_conns.size(); i-- > 0;) {
      short ev = fds[i + 1].revents;
      DataConn& d = data_conns[i];
      bool done = false;
      if ((ev & POLLOUT) && !d.sent) {
        (void)!send(d.fd, kPayload.data(), kPayload.size(), MSG_NOSIGNAL);
        shutdown(d.fd, SHUT_WR);
        d.sent = true;
      }
      if (ev & (POLLIN | POLLHUP | POLLERR)) {
        char buf[65536];
        ssize_t n = read(d.fd, buf, sizeof buf);
        done = n == 0 || (n < 0 && errno != EAGAIN);
      }
      if (done) {
        close(d.fd);
        data_conns.erase(data_conns.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    // Connect to every passive port announced in a complete line.
    std::size_t nl;
    while ((nl = replies.find('\n', scanned)) != std::string::npos) {
      int port = PassivePort(std::string_view(replies).substr(scanned, nl - scanned));
      scanned = nl + 1;
      int fd = ConnectLoopback(port);
      if (fd >= 0) data_conns.push_back({fd});
    }
  }
  // A client that gives up closes everything; the session must then end.
  if (ctrl_open) replies.resize(replies.rfind('\n') + 1);  // a line may be cut by giving up
  close(ctrl);
  for (auto& d : data_conns) close(d.fd);
  // A session that never ends shows as libFuzzer's own timeout (-timeout);
  // this limit only keeps a starved machine from failing the check.
  Check(WaitNoSessions(*g_server, 120s),
        "the session did not end within two minutes of the client leaving");
  if (std::getenv("VZ_FUZZ_VERBOSE") != nullptr) std::fprintf(stderr, "%s", replies.c_str());
  CheckFraming(replies);
  Check(vz::fuzz::ListNames(g_dir) == "root\n", "something appeared beside the root folder");
  vz::fuzz::EmptyFolder(g_root);
  return 0;
}
