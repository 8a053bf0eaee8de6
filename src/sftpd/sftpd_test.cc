// End-to-end tests of the SFTP endpoint with real clients: OpenSSH's sftp and
// scp, and paramiko. The server runs in this process on a free loopback port.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "auth/auth.h"
#include "base/password.h"
#include "config/config.h"
#include "guard/guard.h"
#include "keys/keys.h"
#include "sftpd/connection.h"
#include "sftpd/server.h"
#include "vfs/test_util.h"

namespace varuzozor::sftpd {
namespace {

namespace fs = std::filesystem;

// Keeps every record for the test to look at.
class Capture : public base::Handler {
 public:
  struct Rec {
    std::string event;
    std::map<std::string, std::string> attrs;
  };
  explicit Capture(std::shared_ptr<std::vector<Rec>> recs = std::make_shared<std::vector<Rec>>(),
                   std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>(),
                   std::vector<std::pair<std::string, std::string>> ctx = {})
      : recs_(std::move(recs)), mu_(std::move(mu)), ctx_(std::move(ctx)) {}
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::Record& r) override {
    Rec rec{std::string(r.event), {}};
    for (auto& [k, v] : ctx_) rec.attrs[k] = v;
    for (const base::Attr& a : r.attrs) rec.attrs[std::string(a.key)] = a.value.ToString();
    std::lock_guard lock(*mu_);
    recs_->push_back(std::move(rec));
  }
  std::shared_ptr<base::Handler> WithAttrs(std::span<const base::Attr> attrs) const override {
    auto ctx = ctx_;
    for (const base::Attr& a : attrs) ctx.emplace_back(a.key, a.value.ToString());
    return std::make_shared<Capture>(recs_, mu_, ctx);
  }
  std::vector<Rec> Records() const {
    std::lock_guard lock(*mu_);
    return *recs_;
  }
  int Count(const std::string& event) const {
    int n = 0;
    for (const Rec& r : Records()) n += r.event == event;
    return n;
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
  if (p == nullptr) return {-1, "popen failed"};
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string Sha256(const fs::path& p) {
  Ran r = Shell("sha256sum '" + p.string() + "'");
  return r.output.substr(0, 64);
}

class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VZ_SKIP_WITHOUT_CONFINEMENT();
    char tmpl[] = "/tmp/vz-sftpd-XXXXXX";
    dir_ = mkdtemp(tmpl);
    root_ = dir_ / "root";
    decoy_ = dir_ / "decoy";
    fs::create_directories(root_ / "ann" / "sub");
    fs::create_directories(root_ / "shared");
    fs::create_directories(decoy_);
    WriteText(decoy_ / "keep.txt", "keep");
    fs::permissions(decoy_ / "keep.txt", fs::perms(0644));
    WriteText(root_ / "shared" / "shared.txt", "shared");
    WriteText(root_ / "ann" / "inside.txt", "inside");
    WriteText(root_ / "ann" / "sub" / "inside.txt", "inside");
    fs::create_directory_symlink(decoy_, root_ / "ann" / "out");
    fs::create_directory_symlink("sub", root_ / "ann" / "in-link");

    ASSERT_EQ(Shell("ssh-keygen -q -t ed25519 -N '' -C test -f '" + (dir_ / "id").string() + "'")
                  .code,
              0);
    std::ifstream pub(dir_ / "id.pub");
    std::string key_line;
    std::getline(pub, key_line);

    auto hash = [](const char* pw) { return *base::BcryptHash(pw, 4); };
    std::vector<config::UserConfig> users(3);
    users[0].username = "ann";
    users[0].password_hash = hash("ann-password");
    users[0].permissions = {"read", "write", "delete", "list"};
    users[1].username = "ro";
    users[1].password_hash = hash("ro-password");
    users[1].home = "shared";
    users[1].permissions = {"read", "list"};
    users[2].username = "keyuser";
    users[2].public_keys = {"no-pty " + key_line};
    users[2].home = "ann";
    users[2].permissions = {"read", "write", "delete", "list"};
    auth::StoreOptions store_options;
    store_options.cost = 4;
    auto store = auth::NewStore(users, store_options);
    ASSERT_TRUE(store.ok()) << store.status().message();

    auto host_key = keys::HostKey((dir_ / "data").string(), "");
    ASSERT_TRUE(host_key.ok()) << host_key.status().message();
    capture_ = std::make_shared<Capture>();
    guard_ = std::make_unique<guard::Guard>(base::Logger(capture_), config::DefaultSecurity());

    config::ServerConfig entry;
    entry.protocol = "sftp";
    entry.bind = "127.0.0.1";
    entry.port = 0;
    entry.idle_timeout_minutes = idle_minutes_;
    auto door = std::make_shared<const signin::Door>(signin::Door::Options{
        .root = root_.string(), .users = auth::Accounts::Of(*store), .guard = guard_.get(), .limits = nullptr});
    Options o{.Config = entry,
              .Door = door,
              .HostKey = *host_key,
              .Guard = guard_.get(),
              .Log = base::Logger(capture_),
              .timings = timings_};
    server_ = std::make_unique<Server>(std::move(o));
    ASSERT_TRUE(server_->Listen().ok());
    std::string addr = server_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }

  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Stop().ok());
      serving_.join();
      EXPECT_TRUE(served_.ok()) << served_.message();
    }
    fs::remove_all(dir_);
  }

  Ran Paramiko(const std::string& check) {
    return Shell("VZ_PORT=" + std::to_string(port_) + " VZ_ROOT='" + root_.string() +
                 "' VZ_DECOY='" + decoy_.string() + "' /usr/bin/python3 " + VZ_TESTDATA +
                 "/paramiko_checks.py " + check);
  }

  std::string SshOptions() const {
    return "-P " + std::to_string(port_) + " -i '" + (dir_ / "id").string() +
           "' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
           " -o IdentitiesOnly=yes";
  }

  // Waits until no connection is left, so that every event has been logged.
  void WaitIdle() {
    for (int i = 0; i < 200 && server_->Sessions() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  fs::path dir_, root_, decoy_;
  int port_ = 0;
  Timings timings_;
  int64_t idle_minutes_ = 0;
  std::shared_ptr<Capture> capture_;
  std::unique_ptr<guard::Guard> guard_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  base::Status served_;
};

TEST_F(SftpTest, ParamikoOperations) {
  for (const char* check : {"operations", "append_at_zero", "read_only", "many_requests"}) {
    Ran r = Paramiko(check);
    EXPECT_EQ(r.code, 0) << check << ":\n" << r.output;
  }
  WaitIdle();
  EXPECT_GE(capture_->Count("login"), 4);
  bool saw_upload = false;
  for (const auto& rec : capture_->Records()) {
    if (rec.event == "upload" && rec.attrs.at("path") == "/log.txt") {
      saw_upload = true;
      EXPECT_EQ(rec.attrs.at("proto"), "sftp");
      EXPECT_EQ(rec.attrs.at("user"), "ann");
      EXPECT_EQ(rec.attrs.count("remote"), 1u);
    }
  }
  EXPECT_TRUE(saw_upload);
}

TEST_F(SftpTest, EscapesStayInside) {
  Ran r = Paramiko("escapes");
  EXPECT_EQ(r.code, 0) << r.output;
  WaitIdle();
  EXPECT_GE(capture_->Count("denied"), 1);
}

TEST_F(SftpTest, ChannelsAndRequestsAreLimited) {
  Ran r = Paramiko("channels");
  EXPECT_EQ(r.code, 0) << r.output;
}

TEST_F(SftpTest, WrongPasswordsAreCountedAndEndTheConnection) {
  Ran r = Paramiko("wrong_passwords");
  EXPECT_EQ(r.code, 0) << r.output;
  WaitIdle();
  EXPECT_EQ(capture_->Count("login_failed"), 3);
  for (const auto& rec : capture_->Records()) {
    if (rec.event == "login_failed") {
      EXPECT_EQ(rec.attrs.at("user"), "ann");
      EXPECT_EQ(rec.attrs.count("reason"), 0u);
    }
  }
  // A refused key is neither logged nor counted.
  Ran k = Shell("ssh-keygen -q -t ed25519 -N '' -f '" + (dir_ / "other").string() + "'");
  ASSERT_EQ(k.code, 0);
  Ran s = Shell("echo ls | sftp -b - -P " + std::to_string(port_) + " -i '" +
                (dir_ / "other").string() +
                "' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
                "IdentitiesOnly=yes keyuser@127.0.0.1");
  EXPECT_NE(s.code, 0);
  WaitIdle();
  EXPECT_EQ(capture_->Count("login_failed"), 3);
}

TEST_F(SftpTest, OpenSshClientsTransferAndResume) {
  std::mt19937_64 rng(7);
  std::string data(24 << 20, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  WriteText(dir_ / "big.bin", data);
  // The first third is already there: reput sends only the rest.
  WriteText(root_ / "ann" / "partial.bin", data.substr(0, data.size() / 3));
  std::string batch = "put " + (dir_ / "big.bin").string() + " /big.bin\n" +
                      "get /big.bin " + (dir_ / "back.bin").string() + "\n" +
                      "reput " + (dir_ / "big.bin").string() + " /partial.bin\n" +
                      "mkdir /made\n" + "rename /big.bin /made/moved.bin\n" + "ls -l /made\n" +
                      "chmod 600 /made/moved.bin\n" + "rm /made/moved.bin\n" + "rmdir /made\n" +
                      "df /\n";
  WriteText(dir_ / "batch", batch);
  Ran r = Shell("sftp -b '" + (dir_ / "batch").string() + "' " + SshOptions() +
                " keyuser@127.0.0.1");
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("moved.bin"), std::string::npos) << r.output;
  EXPECT_EQ(Sha256(dir_ / "back.bin"), Sha256(dir_ / "big.bin"));
  EXPECT_EQ(Sha256(root_ / "ann" / "partial.bin"), Sha256(dir_ / "big.bin"));
  EXPECT_FALSE(fs::exists(root_ / "ann" / "made"));

  Ran scp = Shell("scp -q " + SshOptions() + " '" + (dir_ / "big.bin").string() +
                  "' keyuser@127.0.0.1:/via-scp.bin");
  ASSERT_EQ(scp.code, 0) << scp.output;
  EXPECT_EQ(Sha256(root_ / "ann" / "via-scp.bin"), Sha256(dir_ / "big.bin"));
  WaitIdle();
  int logins = 0;
  for (const auto& rec : capture_->Records()) {
    if (rec.event == "login") {
      ++logins;
      EXPECT_EQ(rec.attrs.at("method"), "key");
      EXPECT_EQ(rec.attrs.at("user"), "keyuser");
    }
  }
  EXPECT_EQ(logins, 2);
  EXPECT_EQ(capture_->Count("connect"), capture_->Count("disconnect"));
}

class SftpIdleTest : public SftpTest {
 protected:
  void SetUp() override {
    idle_minutes_ = 1;
    timings_.idle_override = std::chrono::milliseconds(600);
    SftpTest::SetUp();
  }
};

TEST_F(SftpIdleTest, IdleConnectionIsClosed) {
  Ran r = Shell("VZ_PORT=" + std::to_string(port_) +
                " /usr/bin/python3 -c \"import os,time,paramiko\n"
                "t=paramiko.Transport(('127.0.0.1',int(os.environ['VZ_PORT'])))\n"
                "t.connect(username='ann',password='ann-password')\n"
                "s=paramiko.SFTPClient.from_transport(t)\n"
                "s.listdir('/')\n"
                "time.sleep(2.5)\n"
                "assert not t.is_active(), 'still connected'\n\"");
  EXPECT_EQ(r.code, 0) << r.output;
  WaitIdle();
  bool found = false;
  for (const auto& rec : capture_->Records()) {
    if (rec.event == "idle_timeout") {
      found = true;
      EXPECT_EQ(rec.attrs.at("minutes"), "1");
      EXPECT_EQ(rec.attrs.at("user"), "ann");
    }
  }
  EXPECT_TRUE(found);
}

class SftpHandshakeTest : public SftpTest {
 protected:
  void SetUp() override {
    timings_.handshake = std::chrono::milliseconds(700);
    SftpTest::SetUp();
  }
};

TEST_F(SftpHandshakeTest, SilentClientIsDropped) {
  Ran r = Shell("VZ_PORT=" + std::to_string(port_) +
                " /usr/bin/python3 -c \"import os,socket,time\n"
                "s=socket.create_connection(('127.0.0.1',int(os.environ['VZ_PORT'])))\n"
                "s.settimeout(5)\n"
                "banner=s.recv(100)\n"
                "assert banner.startswith(b'SSH-2.0-Tarnwick'), banner\n"
                "t=time.time()\n"
                "while s.recv(100): pass\n"
                "assert time.time()-t < 4\n\"");
  EXPECT_EQ(r.code, 0) << r.output;
  WaitIdle();
  std::vector<std::string> events;
  for (const auto& rec : capture_->Records()) events.push_back(rec.event);
  EXPECT_EQ(events, (std::vector<std::string>{"connect", "disconnect"}));
}

// The door decides; SSH only tells the client whether the attempt passed.
TEST(AuthAnswerTest, EachOutcomeOfTheDoor) {
  using enum signin::Outcome;
  const std::pair<signin::Outcome, int> cases[] = {
      {kSignedIn, SSH_AUTH_SUCCESS},
      {kBlocked, SSH_AUTH_DENIED},
      {kInvalid, SSH_AUTH_DENIED},
      {kNotPermitted, SSH_AUTH_DENIED},
      {kDirectoryUnavailable, SSH_AUTH_DENIED},
      {kKeyRefused, SSH_AUTH_DENIED},
      {kHomeUnavailable, SSH_AUTH_DENIED},
  };
  for (auto [outcome, answer] : cases) {
    EXPECT_EQ(AuthAnswer(outcome), answer) << signin::OutcomeName(outcome);
  }
}

}  // namespace
}  // namespace varuzozor::sftpd
