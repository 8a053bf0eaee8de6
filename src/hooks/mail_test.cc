#include "hooks/mail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "hooks/test_util.h"
#include "hooks/webhook.h"

extern char** environ;

namespace varuzozor::hooks {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::MakeEntry;
using ::testing::Not;
using testing::Text;

logbuf::Entry At(std::string event, logbuf::Attrs attrs = {}) {
  logbuf::Entry e = MakeEntry(std::move(event), std::move(attrs));
  return e;
}

TEST(DigestTest, SubjectLinesAndNotListedNotice) {
  logbuf::Entry one = At("blocked", {{"remote", logbuf::Value::String("192.0.2.7")},
                                     {"minutes", logbuf::Value::Int(15)}});
  one.time = base::LocalTimestamp(base::SysTime(std::chrono::seconds(1714552200)));
  Digest d = MakeDigest("box", {one}, 0, 0);
  EXPECT_EQ(d.subject, "[box] blocked");
  std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  blocked  minutes=15  remote=192\.0\.2\.7\r\n)");
  EXPECT_TRUE(std::regex_match(d.body, line)) << d.body;

  std::vector<logbuf::Entry> listed(100, At("login_failed"));
  d = MakeDigest("box", listed, 50, 0);
  EXPECT_EQ(d.subject, "[box] 150 events, starting with login_failed");
  EXPECT_EQ(std::count(d.body.begin(), d.body.end(), '\n'), 102);
  EXPECT_THAT(d.body, ::testing::EndsWith("\r\n\r\n... and 50 more events not listed.\r\n"));

  d = MakeDigest("box", std::vector<logbuf::Entry>(5, At("blocked")), 0, 3);
  EXPECT_EQ(d.subject, "[box] 8 events, starting with blocked");
  EXPECT_THAT(d.body, ::testing::EndsWith("\r\n\r\n... and 3 more events not listed.\r\n"));

  d = MakeDigest("box",
                 {At("upload", {{"path", logbuf::Value::String("a\r\nBcc: x@y.z")},
                                {"error", logbuf::Value::String(std::string(300, 'e'))}})},
                 0, 0);
  EXPECT_THAT(d.body, HasSubstr("  path=a  Bcc: x@y.z\r\n"));
  EXPECT_THAT(d.body, HasSubstr("error=" + std::string(200, 'e') + "\xE2\x80\xA6  path"));
}

TEST(DigestTest, SubjectWithNonAsciiAndLineBreaksIsOneEncodedHeader) {
  MailAddress from{"Alerts", "alerts@example.com"};
  std::vector<MailAddress> to = {{"", "ops@example.com"}};
  const std::string hosts[] = {"b\xC3\xB6x\r\nBcc: evil@example.com",
                               "\xE2\x82\xAC\r\n\r\nX-Injected: 1 " +
                                   std::string(90, '\xC3') + "\n\rEnd"};
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    Digest d = MakeDigest(host, {At("upload")}, 0, 0);
    d.body = "body\r\n";
    std::string text = internal::MessageText(from, to, d, std::chrono::system_clock::now());
    std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
    EXPECT_EQ(text.substr(head.size()), "\r\nbody\r\n");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < head.size();) {
      std::size_t end = head.find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      lines.push_back(head.substr(at, end - at));
      at = end + 2;
    }
    int subjects = 0;
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
      EXPECT_FALSE(line.starts_with("Bcc:") || line.starts_with("X-Injected:")) << line;
      if (line.starts_with("Subject:")) {
        ++subjects;
        EXPECT_THAT(line, ::testing::StartsWith("Subject: =?utf-8?q?"));
        EXPECT_THAT(line, ::testing::EndsWith("?="));
        EXPECT_LE(line.size(), 998u);
      }
    }
    EXPECT_EQ(subjects, 1);
    EXPECT_EQ(lines.size(), 6u);  // From, To, Subject, Date, MIME-Version, Content-Type
  }
}

TEST(DigestTest, HeadersAndAddresses) {
  EXPECT_EQ(CleanLine("a\r\nb"), "a  b");
  EXPECT_EQ(MimeHeader("[box] upload"), "[box] upload");
  EXPECT_EQ(MimeHeader("[h\xC3\xB6st] a=b?"), "=?utf-8?q?[h=C3=B6st]_a=3Db=3F?=");
  std::string encoded = MimeHeader(std::string(100, 'x') + "\xC3\xA9\r\nBcc: a@b.c");
  EXPECT_THAT(encoded, Not(HasSubstr("\n")));
  EXPECT_THAT(encoded, Not(HasSubstr("\r")));
  for (std::string word; std::istringstream(encoded) >> word;) {
    EXPECT_LE(word.size(), 75u);
    break;
  }
  auto a = ParseAddress("Alerts Team <alerts@example.com>");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->addr, "alerts@example.com");
  EXPECT_EQ(FormatAddress(*a), "\"Alerts Team\" <alerts@example.com>");
  EXPECT_EQ(FormatAddress(*ParseAddress("\"Ops \\\"A\\\"\" <o@x.y>")), "\"Ops \\\"A\\\"\" <o@x.y>");
  EXPECT_EQ(FormatAddress(*ParseAddress("ops@x.y")), "<ops@x.y>");
  EXPECT_FALSE(ParseAddress("a@b.c\r\nBcc: d@e.f").ok());
  EXPECT_FALSE(ParseAddress("not an address").ok());
  EXPECT_TRUE(std::regex_match(
      MailDate(std::chrono::system_clock::now()),
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4})")));
  config::EmailConfig x, y;
  x.to = {"a@b.c"};
  y.to = {"a@b.c"};
  y.events = config::DefaultEmailEvents();  // the default list stands in for an empty one
  EXPECT_TRUE(SameMail(x, y));
  y.to.push_back("d@e.f");
  EXPECT_FALSE(SameMail(x, y));
}

// The Python SMTP server of testdata/, started for one test.
class SmtpServer {
 public:
  SmtpServer(const std::string& mode, const std::string& dir)
      : out_(dir + "/" + mode + std::to_string(++count_)) {
    std::filesystem::create_directories(out_);
    std::string script = std::string(VZ_HOOKS_TESTDATA) + "/smtp_server.py";
    std::vector<std::string> args = {"/usr/bin/python3", script,          mode, out_,
                                     dir + "/cert.pem",  dir + "/key.pem"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    int p[2];
    pipe(p);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    std::string line;
    char c;
    while (read(p[0], &c, 1) == 1 && c != '\n') line += c;
    close(p[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  ~SmtpServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  // The accepted messages as JSON objects, oldest first; waits for `n`.
  std::vector<boost::json::object> Messages(std::size_t n, std::chrono::milliseconds t = 10s) {
    auto until = std::chrono::steady_clock::now() + t;
    std::vector<boost::json::object> out;
    for (;;) {
      out.clear();
      std::vector<std::string> names;
      for (auto& f : std::filesystem::directory_iterator(out_)) {
        if (f.path().extension() == ".json") names.push_back(f.path());
      }
      std::sort(names.begin(), names.end());
      for (auto& name : names) {
        std::ifstream in(name);
        std::stringstream ss;
        ss << in.rdbuf();
        out.push_back(boost::json::parse(ss.str()).as_object());
      }
      if (out.size() >= n || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  static inline int count_ = 0;
  std::string out_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class MailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/hooks_mail_XXXXXX";
    dir_ = mkdtemp(tmpl);
    // A throw-away certificate for 127.0.0.1 that only these tests trust.
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout " +
        dir_ + "/key.pem -out " + dir_ +
        "/cert.pem -days 2 "
        "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost "
        "2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  Mailer& Make(MailerOptions o = {}) {
    o.ca_file = dir_ + "/cert.pem";
    if (o.window == 30000ms) o.window = 200ms;
    mailer_ = std::make_unique<Mailer>("box", ev_.log, o);
    return *mailer_;
  }
  config::EmailConfig Settings(int port, std::string security) {
    config::EmailConfig c;
    c.host = "127.0.0.1";
    c.port = port;
    c.security = std::move(security);
    c.username = "mailer";
    c.password = "s3cret";
    c.from = "Varuzozor Alerts <alerts@example.com>";
    c.to = {"ops@example.com", "Second <second@example.com>"};
    c.events = {"blocked", "upload"};
    return c;
  }

  static std::string dir_;
  testing::Events ev_;
  std::unique_ptr<Mailer> mailer_;
};
std::string MailTest::dir_;

TEST_F(MailTest, SendsOneDigestPerWindowInEachSecurityMode) {
  for (std::string mode : {"none", "starttls", "tls"}) {
    SCOPED_TRACE(mode);
    SmtpServer smtp(mode == "none" ? "plain" : mode, dir_);
    ASSERT_GT(smtp.port(), 0);
    Mailer& m = Make();
    m.Configure(Settings(smtp.port(), mode));
    m.Deliver(At("blocked", {{"remote", logbuf::Value::String("192.0.2.7")}}));
    m.Deliver(At("login"));  // not selected
    m.Deliver(At("mail_failed"));
    m.Deliver(At("upload", {{"path", logbuf::Value::String("/in/x\r\nBcc: evil@example.com")}}));
    auto msgs = smtp.Messages(1);
    ASSERT_EQ(msgs.size(), 1u);
    const auto& msg = msgs[0];
    EXPECT_EQ(msg.at("from").as_string(), "alerts@example.com");
    EXPECT_EQ(msg.at("rcpt").as_array().size(), 2u);
    EXPECT_EQ(msg.at("rcpt").as_array()[1].as_string(), "second@example.com");
    EXPECT_EQ(msg.at("tls").as_bool(), mode != "none");
    EXPECT_EQ(msg.at("login").as_string(), "mailer");
    std::string data(msg.at("data").as_string());
    std::string head = data.substr(0, data.find("\r\n\r\n") + 2);
    EXPECT_THAT(head, HasSubstr("From: \"Varuzozor Alerts\" <alerts@example.com>\r\n"));
    EXPECT_THAT(head, HasSubstr("To: ops@example.com, second@example.com\r\n"));
    EXPECT_THAT(head, HasSubstr("Subject: [box] 2 events, starting with blocked\r\n"));
    EXPECT_THAT(head,
                HasSubstr("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nDate: "));
    EXPECT_THAT(head, Not(HasSubstr("Bcc")));
    EXPECT_THAT(data, HasSubstr("  path=/in/x  Bcc: evil@example.com\r\n"));
    m.Close(1s);
  }
  EXPECT_TRUE(ev_.Named("mail_failed").empty());
}

TEST_F(MailTest, FailuresAreReportedWithTheirReason) {
  SmtpServer plain("plain", dir_);
  SmtpServer stall("stall", dir_);
  struct Case {
    std::string name;
    config::EmailConfig cfg;
    std::string error;
  };
  config::EmailConfig no_starttls = Settings(plain.port(), "starttls");
  config::EmailConfig wrong = Settings(plain.port(), "none");
  wrong.password = "wrong";
  config::EmailConfig stalled = Settings(stall.port(), "none");
  config::EmailConfig remote_clear = Settings(plain.port(), "none");
  remote_clear.host = "192.0.2.1";  // never contacted: credentials stay unsent
  std::vector<Case> cases = {
      {"no starttls", no_starttls,
       "the server does not offer STARTTLS; use security \"none\" only on a network you trust"},
      {"wrong password", wrong, "Login denied"},
      {"stall", stalled, "timed out"},
      {"clear to another host", remote_clear, "unencrypted connection"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailerOptions o;
    o.send_timeout = 1s;
    Mailer& m = Make(o);
    m.Configure(c.cfg);
    m.Deliver(At("blocked"));
    auto failed = ev_.Wait("mail_failed", &c - &cases[0] + 1, 10s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(Text(*failed, "host"), c.cfg.host);
    EXPECT_THAT(Text(*failed, "error"), HasSubstr(c.error));
    m.Close(0ms);
  }
  EXPECT_TRUE(plain.Messages(0, 0ms).empty());
}

TEST_F(MailTest, ReconfigureKeepsOrReplacesAndCloseSendsAtOnce) {
  SmtpServer smtp("plain", dir_);
  MailerOptions o;
  o.window = 2s;
  Mailer& m = Make(o);
  config::EmailConfig c = Settings(smtp.port(), "none");
  m.Configure(c);
  m.Deliver(At("blocked"));
  m.Configure(c);  // the same settings keep the batch being collected
  config::EmailConfig other = c;
  m.Deliver(At("upload"));
  other.to = {"ops@example.com"};
  m.Configure(other);  // new recipients: that batch is lost
  m.Deliver(At("blocked"));
  auto start = std::chrono::steady_clock::now();
  m.Close(3s);  // sends what it holds without waiting for the window
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  auto msgs = smtp.Messages(1, 2s);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].at("rcpt").as_array().size(), 1u);
  EXPECT_THAT(std::string(msgs[0].at("data").as_string()), HasSubstr("Subject: [box] blocked\r\n"));
  m.Configure(c);  // closed: nothing starts
  m.Deliver(At("blocked"));
}

TEST_F(MailTest, CloseAbandonsASendToAServerThatNeverAnswers) {
  SmtpServer stall("stall", dir_);
  Mailer& m = Make();  // the send's own limit stays 30 s
  m.Configure(Settings(stall.port(), "none"));
  m.Deliver(At("blocked"));
  std::this_thread::sleep_for(500ms);  // the window has passed; the send waits for a greeting
  auto start = std::chrono::steady_clock::now();
  m.Close(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(ev_.Named("mail_failed").empty());  // stopping is not a failure
}

// The implicit-TLS mail server doubles as a TLS peer with a certificate that
// only the test trusts.
TEST_F(MailTest, WebhooksVerifyTheServerCertificate) {
  SmtpServer tls("tls", dir_);
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted);
    DispatcherOptions o;
    o.first_retry = o.second_retry = 10ms;
    o.timeout = 2s;
    if (trusted) o.ca_file = dir_ + "/cert.pem";
    Dispatcher d("tarnwick/test", ev_.log, o);
    config::HookConfig h;
    h.url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/hook";
    d.Configure({h});
    d.Deliver(At("upload"));
    for (int i = 0; i < 500 && d.Results().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(d.Results().size(), 1u);
    Result r = d.Results()[0];
    EXPECT_FALSE(r.OK);
    if (trusted) {  // the handshake passed; the peer then spoke no HTTP
      EXPECT_THAT(r.Error, Not(HasSubstr("certificate")));
    } else {
      EXPECT_THAT(r.Error, HasSubstr("certificate"));
    }
  }
}

}  // namespace
}  // namespace varuzozor::hooks
