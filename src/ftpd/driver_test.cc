// Tests of the FTP and FTPS endpoints with Python's ftplib and OpenSSL's
// s_client. The server runs in this process on a free loopback port.
#include "ftpd/driver.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/password.h"
#include "keys/keys.h"
#include "vfs/test_util.h"

namespace varuzozor::ftpd {
namespace {

namespace fs = std::filesystem;

class Capture : public base::Handler {
 public:
  struct Rec {
    std::string event;
    base::Level level;
    std::map<std::string, std::string> attrs;
  };
  Capture() : recs_(std::make_shared<std::vector<Rec>>()), mu_(std::make_shared<std::mutex>()) {}
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::Record& r) override {
    Rec rec{std::string(r.event), r.level, {}};
    for (auto& [k, v] : ctx_) rec.attrs[k] = v;
    for (const base::Attr& a : r.attrs) rec.attrs[std::string(a.key)] = a.value.ToString();
    std::lock_guard lock(*mu_);
    recs_->push_back(std::move(rec));
  }
  std::shared_ptr<base::Handler> WithAttrs(std::span<const base::Attr> attrs) const override {
    auto c = std::make_shared<Capture>(*this);
    for (const base::Attr& a : attrs) c->ctx_.emplace_back(a.key, a.value.ToString());
    return c;
  }
  std::vector<Rec> Of(const std::string& event) const {
    std::lock_guard lock(*mu_);
    std::vector<Rec> out;
    for (const Rec& r : *recs_) {
      if (r.event == event) out.push_back(r);
    }
    return out;
  }

 private:
  std::shared_ptr<std::vector<Rec>> recs_;
  std::shared_ptr<std::mutex> mu_;
  std::vector<std::pair<std::string, std::string>> ctx_;
};

struct Ran {
  int code;
  std::string output;
};

Ran Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class FtpTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { VZ_SKIP_WITHOUT_CONFINEMENT(); }
  void Start(const std::string& protocol, const std::string& tls_mode = "",
             int64_t idle_minutes = 0, config::SecurityConfig sec = config::DefaultSecurity(),
             const std::function<void(config::ServerConfig&)>& tweak = {}) {
    char tmpl[] = "/tmp/vz-ftpd-XXXXXX";
    dir_ = mkdtemp(tmpl);
    root_ = dir_ / "root";
    decoy_ = dir_ / "decoy";
    fs::create_directories(root_ / "ann");
    fs::create_directories(root_ / "shared");
    fs::create_directories(decoy_);
    WriteText(decoy_ / "keep.txt", "keep");
    WriteText(root_ / "shared" / "shared.txt", "shared");
    fs::create_directory_symlink(decoy_, root_ / "ann" / "out");

    std::vector<config::UserConfig> users(2);
    users[0].username = "ann";
    users[0].password_hash = *base::BcryptHash("ann-password", 4);
    users[0].permissions = {"read", "write", "delete", "list"};
    users[1].username = "ro";
    users[1].password_hash = *base::BcryptHash("ro-password", 4);
    users[1].home = "shared";
    users[1].permissions = {"read", "list"};
    auth::StoreOptions store_options;
    store_options.cost = 4;
    store_options.compare = compare_;
    auto store = auth::NewStore(users, store_options);
    ASSERT_TRUE(store.ok());

    capture_ = std::make_shared<Capture>();
    guard_ = std::make_unique<guard::Guard>(base::Logger(capture_), sec);
    Options o;
    o.Door = std::make_shared<const signin::Door>(signin::Door::Options{
        .root = root_.string(), .users = auth::Accounts::Of(*store), .guard = guard_.get(), .limits = nullptr,
        .storage = nullptr, .check_threads = check_threads_});
    o.Guard = guard_.get();
    o.Log = base::Logger(capture_);
    o.Config.protocol = protocol;
    o.Config.bind = "127.0.0.1";
    o.Config.port = 0;
    o.Config.tls_mode = tls_mode;
    o.Config.idle_timeout_minutes = idle_minutes;
    if (tweak) tweak(o.Config);
    if (protocol == "ftps") {
      auto cert = keys::Certificate((dir_ / "data").string(), "", "");
      ASSERT_TRUE(cert.ok()) << cert.status().message();
      auto ctx = engine::NewServerTLSContext(cert->cert_pem, cert->key_pem);
      ASSERT_TRUE(ctx.ok());
      o.TLS = *ctx;
    }
    auto srv = Server::New(std::move(o));
    ASSERT_TRUE(srv.ok()) << srv.status().message();
    server_ = std::move(*srv);
    ASSERT_TRUE(server_->Listen().ok());
    std::string addr = server_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Stop().ok());
      serving_.join();
      server_.reset();
    }
    fs::remove_all(dir_);
  }

  Ran Check(const std::string& name) {
    return Shell("VZ_PORT=" + std::to_string(port_) + " VZ_ROOT='" + root_.string() +
                 "' VZ_DECOY='" + decoy_.string() + "' /usr/bin/python3 " + VZ_TESTDATA +
                 "/ftp_checks.py " + name);
  }

  void WaitIdle() {
    for (int i = 0; i < 200 && server_->Sessions() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  fs::path dir_, root_, decoy_;
  int port_ = 0;
  // Set before Start: the store's comparison and the door's check threads.
  std::function<bool(std::string_view, std::string_view)> compare_;
  int check_threads_ = 0;
  std::shared_ptr<Capture> capture_;
  std::unique_ptr<guard::Guard> guard_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

TEST_F(FtpTest, PlainEndpointServesTheAccountsFileSystem) {
  Start("ftp");
  for (const char* check : {"plain_transfers", "read_only", "escapes"}) {
    Ran r = Check(check);
    EXPECT_EQ(r.code, 0) << check << ":\n" << r.output;
  }
  WaitIdle();
  auto uploads = capture_->Of("upload");
  ASSERT_FALSE(uploads.empty());
  EXPECT_EQ(uploads[0].attrs["proto"], "ftp");
  EXPECT_EQ(uploads[0].attrs["user"], "ann");
  EXPECT_EQ(uploads[0].attrs["path"], "/up.bin");
  EXPECT_EQ(capture_->Of("connect").size(), capture_->Of("disconnect").size());
  auto logins = capture_->Of("login");
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(logins[0].attrs["user"], "ann");
  EXPECT_EQ(logins[0].attrs.count("method"), 0u);
  EXPECT_FALSE(capture_->Of("denied").empty());
}

TEST_F(FtpTest, SecondSignInReplacesTheFirst) {
  Start("ftp");
  std::thread client([&] {
    Ran r = Check("second_login_replaces_first");
    EXPECT_EQ(r.code, 0) << r.output;
  });
  // While the client holds its connection, the session shows the second account.
  bool saw_ro = false;
  for (int i = 0; i < 100 && !saw_ro; ++i) {
    for (const auto& s : server_->SessionList()) saw_ro |= s.User == "ro";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  client.join();
  EXPECT_TRUE(saw_ro);
  EXPECT_EQ(capture_->Of("login").size(), 2u);
}

TEST_F(FtpTest, SignOutEndsTheAccountsSession) {
  Start("ftp");
  std::atomic<bool> done{false};
  std::thread client([&] {
    Ran r = Check("sign_out");
    EXPECT_EQ(r.code, 0) << r.output;
    done = true;
  });
  // The names the session showed, each change once.
  std::vector<std::string> shown;
  while (!done) {
    for (const auto& s : server_->SessionList()) {
      if (shown.empty() || shown.back() != s.User) shown.push_back(s.User);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  client.join();
  ASSERT_GE(shown.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 5),
            (std::vector<std::string>{"", "ann", "", "ann", ""}));
  EXPECT_EQ(capture_->Of("login").size(), 4u);
}

TEST_F(FtpTest, WrongPasswordsAreLoggedAndCounted) {
  auto sec = config::DefaultSecurity();
  sec.max_login_failures = 2;
  Start("ftp", "", 0, sec);
  for (int i = 0; i < 2; ++i) {
    Ran r = Check("wrong_password");
    EXPECT_EQ(r.code, 0) << r.output;
  }
  WaitIdle();
  auto failed = capture_->Of("login_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, base::Level::kWarn);
  EXPECT_EQ(failed[0].attrs.count("reason"), 0u);
  EXPECT_EQ(failed[0].attrs["user"], "ann");
  EXPECT_TRUE(guard_->Blocked("127.0.0.1"));
  // The blocked address is refused at the door.
  Ran r = Shell("/usr/bin/python3 -c \"import socket; s=socket.create_connection(('127.0.0.1'," +
                std::to_string(port_) + ")); s.settimeout(5); assert s.recv(100)==b''\"");
  EXPECT_EQ(r.code, 0) << r.output;
}

TEST_F(FtpTest, ExplicitFtpsNeedsTlsFirstAndProtectedData) {
  Start("ftps", "explicit");
  Ran r = Check("explicit_tls");
  EXPECT_EQ(r.code, 0) << r.output;
  WaitIdle();
  auto logins = capture_->Of("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].attrs["proto"], "ftps");
}

TEST_F(FtpTest, ImplicitFtpsRefusesByGuardBeforeTls) {
  auto sec = config::DefaultSecurity();
  sec.deny = {"127.0.0.1"};
  Start("ftps", "implicit", 0, sec);
  // A refused connection is closed before any TLS record is sent.
  Ran r = Shell("/usr/bin/python3 -c \"import socket; s=socket.create_connection(('127.0.0.1'," +
                std::to_string(port_) + ")); s.settimeout(5); assert s.recv(100)==b''\"");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(capture_->Of("connect").size(), 0u);
}

TEST_F(FtpTest, ImplicitFtpsServesTls) {
  Start("ftps", "implicit");
  Ran r = Shell("/usr/bin/python3 -c \"import socket,ssl\n"
                "c=ssl.create_default_context(); c.check_hostname=False; c.verify_mode=ssl.CERT_NONE\n"
                "s=c.wrap_socket(socket.create_connection(('127.0.0.1'," +
                std::to_string(port_) + "),timeout=5))\n"
                "print(s.recv(100)[:3].decode())\"");
  EXPECT_EQ(r.output, "220\n");
}

// Behind a load balancer only the listed balancers may send a PROXY
// header: any other peer is closed without a byte, header or not.
TEST_F(FtpTest, ProxyHeaderFromAnUntrustedPeerIsRefused) {
  Start("ftp", "", 0, config::DefaultSecurity(), [](config::ServerConfig& c) {
    c.proxy_protocol = true;
    c.proxy_trusted = {"192.0.2.0/24"};
  });
  // Closed unread, the connection may also end with a reset.
  for (const char* first : {"PROXY TCP4 192.0.2.7 127.0.0.1 40000 21", "USER ann"}) {
    Ran r = Shell("/usr/bin/python3 -c \"import socket\n"
                  "s=socket.create_connection(('127.0.0.1'," + std::to_string(port_) + "))\n"
                  "s.settimeout(5)\n"
                  "try:\n"
                  "  s.sendall(b'" + first + "\\r\\n'); got=s.recv(100)\n"
                  "except (ConnectionResetError, BrokenPipeError): got=b''\n"
                  "assert got==b'', got\"");
    EXPECT_EQ(r.code, 0) << first << "\n" << r.output;
  }
  EXPECT_EQ(capture_->Of("connect").size(), 0u);
  auto refused = capture_->Of("refused");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0].attrs["reason"], guard::kReasonUntrustedProxy);
  EXPECT_EQ(refused[0].attrs["remote"], "127.0.0.1");
}

// A control connection spoken to line by line.
class Line {
 public:
  explicit Line(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Line() { Close(); }
  bool ok() const { return ok_; }
  void Send(const std::string& text) { (void)!::write(fd_, text.data(), text.size()); }
  // The next reply's first line; "" at the end of the stream or after 10 s.
  std::string Reply() {
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[512];
      ssize_t n = ::read(fd_, chunk, sizeof(chunk));
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Connects, reads the greeting and sends a name and password.
  static std::unique_ptr<Line> SignIn(int port, const std::string& password) {
    auto l = std::make_unique<Line>(port);
    EXPECT_EQ(l->Reply().substr(0, 3), "220");
    l->Send("USER ann\r\n");
    EXPECT_EQ(l->Reply().substr(0, 3), "331");
    l->Send("PASS " + password + "\r\n");
    return l;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool ok_ = false;
  std::string buf_;
};

// Password checks run on the door's pool, here of one thread held up by the
// first check: a client that hangs up while its check waits is never
// compared (also one that sent more before it left), and a stop drops the
// queued checks and answers their clients at once.
TEST_F(FtpTest, ChecksOfClientsThatLeftAreDroppedAndStopDropsTheQueue) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> compared{0};
  compare_ = [&](std::string_view hash, std::string_view password) {
    compared++;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    return base::BcryptCompare(hash, password);
  };
  auto gate = [&](bool o) {
    {
      std::lock_guard lock(mu);
      open = o;
    }
    cv.notify_all();
  };
  // A failed assertion must not leave the checks held up.
  struct Opens {
    std::function<void(bool)> gate;
    ~Opens() { gate(true); }
  } opens{gate};
  auto wait_compared = [&](int n) {
    for (int i = 0; i < 1000 && compared < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return compared.load();
  };
  check_threads_ = 1;
  Start("ftp");

  auto first = Line::SignIn(port_, "ann-password");
  ASSERT_EQ(wait_compared(1), 1);
  auto gone = Line::SignIn(port_, "ann-password");
  auto gone_after_more = Line::SignIn(port_, "ann-password");
  gone_after_more->Send("PWD\r\n");
  auto stays = Line::SignIn(port_, "wrong");
  gone->Close();
  gone_after_more->Close();
  // The hang-ups are seen while the first check still holds the thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  gate(true);
  EXPECT_EQ(first->Reply().substr(0, 3), "230");
  EXPECT_EQ(stays->Reply().substr(0, 3), "530");
  EXPECT_EQ(compared, 2);
  EXPECT_EQ(capture_->Of("login").size(), 1u);

  gate(false);
  auto running = Line::SignIn(port_, "ann-password");
  ASSERT_EQ(wait_compared(3), 3);
  std::vector<std::unique_ptr<Line>> queued;
  for (int i = 0; i < 10; ++i) queued.push_back(Line::SignIn(port_, "ann-password"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread stopping([&] { EXPECT_TRUE(server_->Stop().ok()); });
  // Each queued client hears at once that its sign-in is off, while the
  // running check still waits.
  for (auto& q : queued) {
    std::string reply = q->Reply();
    EXPECT_TRUE(reply.empty() || reply.substr(0, 3) == "421") << reply;
  }
  EXPECT_EQ(compared, 3);
  gate(true);
  stopping.join();
  EXPECT_EQ(compared, 3);
}

TEST(EngineLogTest, OnlyWarningsAndTheIdleCutPass) {
  auto capture = std::make_shared<Capture>();
  base::Logger log =
      base::Logger(EngineLogHandler(capture)).With({{"proto", "ftp"}, {"remote", "x:1"}});
  log.Info("Client connected");
  log.Info("Client IDLE timeout", {{"clientId", 7}});
  log.Warn("Data connection refused");
  log.Error("Listener failed");
  auto idle = capture->Of("idle_timeout");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].level, base::Level::kInfo);
  EXPECT_EQ(idle[0].attrs["proto"], "ftp");
  EXPECT_EQ(idle[0].attrs["clientId"], "7");
  EXPECT_EQ(capture->Of("Client connected").size(), 0u);
  EXPECT_EQ(capture->Of("Data connection refused").size(), 1u);
  EXPECT_EQ(capture->Of("Listener failed").size(), 1u);
}

// The door decides; FTP only words its outcome for the client.
TEST(SignInReplyTest, EachOutcomeOfTheDoor) {
  using enum signin::Outcome;
  const std::pair<signin::Outcome, std::string_view> cases[] = {
      {kBlocked, "too many wrong passwords; try again later"},
      {kInvalid, "invalid username or password"},
      {kNotPermitted, "invalid username or password"},
      {kDirectoryUnavailable, "login is not available right now; try again later"},
      {kKeyRefused, "invalid username or password"},
      {kHomeUnavailable, "home folder is unavailable"},
  };
  for (auto [outcome, reply] : cases) {
    EXPECT_EQ(SignInReply(outcome), reply) << signin::OutcomeName(outcome);
  }
}

}  // namespace
}  // namespace varuzozor::ftpd
