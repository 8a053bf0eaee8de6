// The directory client without a directory: the filter escaping and the name
// rule, and what a check concludes when the directory is missing, silent or
// busy. The checks against a real slapd are in tests/e2e/test_ldap.py.
#include "ldapauth/ldapauth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

namespace varuzozor::ldapauth {
namespace {

using namespace std::chrono_literals;

// libldap and OpenSSL write with plain write(2). The program ignores SIGPIPE
// (main), so a directory that drops the connection shows as an error there;
// the test program must do the same, or a silent server that is cut off mid-
// handshake ends it.
const bool kNoSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

class Capture : public base::Handler {
 public:
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::Record& r) override {
    std::string line = std::string(base::LevelName(r.level)) + " " + std::string(r.event);
    for (const auto& a : r.attrs) line += " " + std::string(a.key) + "=" + a.value.ToString();
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  std::shared_ptr<base::Handler> WithAttrs(std::span<const base::Attr>) const override {
    return nullptr;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A TCP listener on 127.0.0.1 that accepts and holds connections without
// ever answering: a directory that hangs. Counts what it accepted.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          accepted_++;
          std::lock_guard<std::mutex> lock(mu_);
          held_.push_back(c);
        }
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

// A loopback port with nothing listening on it.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

config::LDAPConfig Settings(std::string url) {
  config::LDAPConfig c;
  c.url = std::move(url);
  c.bind_dn = "cn=search,dc=example,dc=org";
  c.bind_password = "search-secret";
  c.base_dn = "dc=example,dc=org";
  c.user_filter = "(uid={username})";
  c.groups = {config::LDAPGroup{"cn=staff,dc=example,dc=org", "", {"read"}}};
  return c;
}

TEST(EscapeFilterTest, EscapesWhatMeansSomethingInAFilter) {
  const std::string ten_k(10 << 10, '*');
  std::string ten_k_escaped;
  for (std::size_t i = 0; i < ten_k.size(); ++i) ten_k_escaped += "\\2a";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"alice", "alice"},
      {"a.b_c@d-e", "a.b_c@d-e"},
      {"*", "\\2a"},
      {"alice)(uid=*", "alice\\29\\28uid=\\2a"},
      {"\\2a", "\\5c2a"},
      {std::string("al\0ice", 6), "al\\00ice"},
      {"j\xc3\xbcrgen", "j\\c3\\bcrgen"},  // bytes outside ASCII
      {"cn=Smith (IT),dc=x", "cn=Smith \\28IT\\29,dc=x"},
      {"", ""},
      {ten_k, ten_k_escaped},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeFilter(c.in), c.want) << c.in.substr(0, 40);
}

TEST(EscapeFilterTest, FiltersCarryTheEscapedValue) {
  EXPECT_EQ(UserFilter("(&(objectClass=user)(sAMAccountName={username}))", "a*)(|(x=*"),
            "(&(objectClass=user)(sAMAccountName=a\\2a\\29\\28|\\28x=\\2a))");
  EXPECT_EQ(UserFilter("(|(uid={username})(mail={username}@x))", "bo"), "(|(uid=bo)(mail=bo@x))");
  EXPECT_EQ(MemberFilter("uid=a(1),dc=x", false),
            "(|(member=uid=a\\281\\29,dc=x)(uniqueMember=uid=a\\281\\29,dc=x))");
  EXPECT_EQ(MemberFilter("uid=a*,dc=x", true), "(member:1.2.840.113556.1.4.1941:=uid=a\\2a,dc=x)");
}

TEST(NameAttributeTest, TheAttributeComparedWithTheName) {
  const std::pair<const char*, const char*> cases[] = {
      {"(&(objectClass=user)(sAMAccountName={username}))", "sAMAccountName"},
      {"(|(uid={username})(mail={username}))", "uid"},
      {"(|(mail={username}@x)(uid={username}))", "mail"},
      {"(cn=*{username}*)", "cn"},
      {"(uid~={username})", "uid"},
      {"(uid:caseExactMatch:={username})", "uid"},
      {"(uid;lang-de={username})", "uid;lang-de"},
      // No attribute stands before the placeholder.
      {"(:dn:2.5.13.5:={username})", ""},
      {"({username})", ""},
      {"(&(objectClass=user)(uid=x))", ""},
  };
  for (const auto& [filter, attr] : cases) EXPECT_EQ(NameAttribute(filter), attr) << filter;
}

TEST(ValidNameTest, OnlyPlainNamesOfOneTo64Characters) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},
      {"Alice.Smith_2@corp-x", true},
      {"7up", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {".alice", false},
      {"-alice", false},
      {"al ice", false},
      {"alice\n", false},
      {"alice\t", false},
      {std::string("al\0ice", 6), false},
      {"*", false},
      {"alice)(uid=*", false},
      {"\\2a", false},
      {"a/b", false},
      {"j\xc3\xbcrgen", false},
      {std::string(10 << 10, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidName(c.name), c.ok) << c.name.substr(0, 70);
}

TEST(ClientTest, RefusesBadNamesAndEmptyPasswordsWithoutAnyRequest) {
  SilentServer dir;
  auto capture = std::make_shared<Capture>();
  Client c(Settings("ldap://127.0.0.1:" + std::to_string(dir.port())), base::Logger(capture),
           Options{8, 100ms, 500ms});
  const std::string names[] = {
      "*", "alice)(uid=*", "\\2a", std::string("a\0b", 3), std::string(10 << 10, 'x'),
      "",  "al ice"};
  for (const std::string& name : names) {
    auto r = c.Check(name, "secret");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.status(), auth::kErrInvalidLogin)) << r.status().message();
  }
  auto r = c.Login("alice", "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.status(), auth::kErrInvalidLogin));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dir.accepted(), 0);
  EXPECT_TRUE(capture->Lines().empty());
}

TEST(ClientTest, DirectoryThatCantBeReachedIsUnavailable) {
  auto capture = std::make_shared<Capture>();
  Client c(Settings("ldap://127.0.0.1:" + std::to_string(ClosedPort())), base::Logger(capture),
           Options{8, 100ms, 2s});
  auto r = c.Login("alice", "secret");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.status(), auth::kErrDirectoryUnavailable));
  EXPECT_FALSE(base::Is(r.status(), auth::kErrInvalidLogin));
  EXPECT_EQ(r.status().message(), "the directory is not available: connect");
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ERROR ldap_error step=connect error=connecting to ldap://"))
      << lines[0];
}

TEST(ClientTest, CAFileWithoutCertificateIsUnavailable) {
  char path[] = "/tmp/ldapauth_ca_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "not a certificate\n", 18), 18);
  close(fd);
  SilentServer dir;
  auto capture = std::make_shared<Capture>();
  auto cfg = Settings("ldaps://127.0.0.1:" + std::to_string(dir.port()));
  cfg.ca_file = path;
  Client c(cfg, base::Logger(capture), Options{8, 100ms, 2s});
  auto r = c.Check("alice", "secret");
  std::remove(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "the directory is not available: connect");
  ASSERT_EQ(capture->Lines().size(), 1u);
  EXPECT_EQ(capture->Lines()[0],
            "ERROR ldap_error step=connect error=ca_file holds no certificate");
  EXPECT_EQ(dir.accepted(), 0);
}

// A directory that takes connections and never answers holds a sign-in no
// longer than the timeout, on every kind of connection.
TEST(ClientTest, SilentDirectoryTimesOut) {
  SilentServer dir;
  const std::string port = std::to_string(dir.port());
  struct Case {
    std::string url;
    bool start_tls;
    std::string step;
  } cases[] = {
      {"ldap://127.0.0.1:" + port, false, "service account"},
      {"ldap://127.0.0.1:" + port, true, "connect"},
      {"ldaps://127.0.0.1:" + port, false, "connect"},
  };
  for (const Case& tc : cases) {
    auto cfg = Settings(tc.url);
    cfg.start_tls = tc.start_tls;
    Client c(cfg, base::Logger(std::make_shared<Capture>()), Options{8, 100ms, 400ms});
    auto start = std::chrono::steady_clock::now();
    auto r = c.Check("alice", "secret");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << tc.url;
    EXPECT_EQ(r.status().message(), "the directory is not available: " + tc.step) << tc.url;
    EXPECT_LT(took, 3s) << tc.url;
  }
}

TEST(ClientTest, NoPlaceWithinTheWaitIsUnavailable) {
  SilentServer dir;
  Client c(Settings("ldap://127.0.0.1:" + std::to_string(dir.port())),
           base::Logger(std::make_shared<Capture>()), Options{2, 200ms, 1s});
  // Two checks hang on the silent directory and take both places.
  auto a = std::async(std::launch::async, [&] { return c.Check("alice", "x").status(); });
  auto b = std::async(std::launch::async, [&] { return c.Check("bob", "x").status(); });
  while (dir.accepted() < 2) std::this_thread::sleep_for(10ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c.Check("carol", "x");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.status(), auth::kErrDirectoryUnavailable));
  EXPECT_EQ(r.status().message(), "the directory is not available: too many logins at once");
  EXPECT_GE(took, 150ms);
  EXPECT_EQ(dir.accepted(), 2);
  EXPECT_EQ(a.get().message(), "the directory is not available: service account");
  (void)b.get();
  // The places are given back: the next check reaches the directory again.
  (void)c.Check("dave", "x");
  EXPECT_EQ(dir.accepted(), 3);
}

}  // namespace
}  // namespace varuzozor::ldapauth
