#include "config/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.h"

namespace varuzozor::config {
namespace {

std::string TempDir() {
  char tmpl[] = "/tmp/vz-config-XXXXXX";
  return mkdtemp(tmpl);
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

constexpr const char* kMinimal = R"({"root": "/srv/files", "servers": [{"protocol": "sftp", "port": 2222}]})";

TEST(CodecTest, DecodesStrictly) {
  struct Case {
    std::string text;
    std::string error_part;  // empty: must decode
  } cases[] = {
      {R"({"Root": "/x", "SERVERS": [{"Protocol": "ftp", "pOrt": 21}]})", ""},
      {R"({"roots": "/x"})", "unknown key \"roots\""},
      {R"({"servers": [{"protocl": "ftp"}]})", "unknown key servers[0]: \"protocl\""},
      {R"({"root": "/x", "Root": "/y"})", "is given twice"},
      {R"({"root": "/x", "root": "/y"})", "duplicate key"},
      {R"({"root": 5})", "root: want a string, got a number"},
      {R"({"servers": [{"port": "21"}]})", "servers[0].port: want a number, got a string"},
      {R"({"servers": [{"port": 21.5}]})", "servers[0].port: want a whole number"},
      {R"({"servers": [{"port": 9223372036854775808}]})", "out of range"},
      {R"({"servers": [{"port": 1e400}]})", "want a whole number"},
      {R"({"log": {"save": "yes"}})", "log.save: want true or false"},
      {R"({"root": "/x"} {})", "unexpected data"},
      {"{\"root\": \"\xc3\x28\"}", "not UTF-8"},
      {"\xEF\xBB\xBF{\"root\": \"/x\"}", "the file starts with a byte-order mark"},
      {"[1]", "want a JSON object"},
      {R"({"api_tokens": [{"created": "yesterday"}]})", "api_tokens[0].created"},
      {std::string(40, '[') + std::string(40, ']'), "nested too deeply"},
  };
  for (const Case& c : cases) {
    auto r = Decode(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.status().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.status().message().find(c.error_part), std::string::npos)
        << c.text << " -> " << r.status().message();
  }
  auto r = Decode(R"({"Root": "/x", "users": null, "servers": [{"Protocol": "ftp", "pOrt": 21}]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->root, "/x");
  EXPECT_EQ(r->servers.at(0).port, 21);
  EXPECT_TRUE(r->users.empty());
}

TEST(CodecTest, SaveLoadSaveIsByteIdentical) {
  std::string dir = TempDir();
  std::string path = dir + "/tarnwick.json";
  const std::string text = R"({
  "root": "/srv/files",
  "servers": [
    {
      "protocol": "ftps",
      "bind": "0.0.0.0",
      "port": 2990,
      "passive_ports": "50000-50019",
      "tls_mode": "implicit"
    },
    {
      "protocol": "sftp",
      "bind": "0.0.0.0",
      "port": 2222,
      "proxy_protocol": true,
      "proxy_trusted": [
        "10.0.0.0/8",
        "fd00::/8"
      ]
    }
  ],
  "users": [
    {
      "username": "ann",
      "password_hash": "$2b$10$abcdefghijklmnopqrstuu5Qp3wz8Z6m4cV6o0yB4dX2aGqvF8tqK",
      "home": "teams/ann",
      "permissions": [],
      "download_limit_kib_s": 512
    },
    {
      "username": "bob",
      "password_hash": "$2b$10$abcdefghijklmnopqrstuu5Qp3wz8Z6m4cV6o0yB4dX2aGqvF8tqK",
      "home": "teams/ann",
      "permissions": [
        "read"
      ],
      "quota_bytes": 1048576,
      "quota_files": 10,
      "upload_limit_kib_s": 64
    }
  ],
  "admin": {
    "bind": "127.0.0.1",
    "port": 8480,
    "password_hash": "$2b$10$abcdefghijklmnopqrstuu5Qp3wz8Z6m4cV6o0yB4dX2aGqvF8tqK",
    "metrics_allow": [
      "127.0.0.1/32",
      "10.8.0.0/16"
    ],
    "hosts": [
      "admin.example.org"
    ]
  },
  "security": {
    "max_connections": 200,
    "max_connections_per_ip": 20,
    "max_login_failures": 5,
    "ban_minutes": 15,
    "max_upload_mb": 1099511627776,
    "ban_escalation": {
      "ban_multiplier": 2,
      "ban_max_minutes": 240,
      "ban_memory_hours": 24
    },
    "quota_bytes": 5000000000,
    "upload_limit_kib_s": 256,
    "total_download_limit_kib_s": 10240
  },
  "log": {
    "save": false,
    "retention_days": 0,
    "max_mb": 0
  },
  "hooks": [
    {
      "url": "https://example.com/hook?a=1&b=2",
      "secret": "<s>"
    }
  ],
  "cluster": {},
  "api_tokens": [
    {
      "id": "t1",
      "label": "backup",
      "hash": "abc",
      "scope": "read",
      "created": "2026-12-16T11:19:15.123+01:00"
    }
  ]
}
)";
  WriteText(path, text);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  auto c = Load(path);
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->dir, dir);
  ASSERT_TRUE(c->Save(path).ok());
  auto bytes = base::ReadFileLimited(path, 1 << 20);
  ASSERT_TRUE(bytes.ok());
  // "&", "<" and ">" come back escaped; everything else as written.
  std::string expected = text;
  expected.replace(expected.find("a=1&b=2"), 7, "a=1\\u0026b=2");
  expected.replace(expected.find("<s>"), 3, "\\u003cs\\u003e");
  EXPECT_EQ(*bytes, expected);
  auto again = Load(path);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->Save(path).ok());
  EXPECT_EQ(*base::ReadFileLimited(path, 1 << 20), expected);
  // The mode the operator gave the file survives the saves; a new file is owner-only.
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(again->Create(dir + "/new.json").ok());
  ASSERT_EQ(stat((dir + "/new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::ErrnoOf(again->Create(path)), EEXIST);
  EXPECT_EQ(*base::ReadFileLimited(path, 1 << 20), expected);
}

TEST(CodecTest, LoadNamesTheFileFirst) {
  std::string dir = TempDir();
  std::string path = dir + "/c.json";
  WriteText(path, R"({"root": "/x", "servers": [{"protocol": "gopher", "port": 1}]})");
  auto c = Load(path);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.status(), kErrInvalidConfigFile));
  EXPECT_EQ(c.status().message(),
            path + ": servers[0].protocol: \"gopher\" is not \"ftp\", \"ftps\", \"sftp\" or \"web\"");
  auto missing = Load(dir + "/none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status().message().find("none.json"), std::string::npos);
}

TEST(CodecTest, FailedSaveKeepsOldFile) {
  std::string dir = TempDir();
  std::string path = dir + "/c.json";
  WriteText(path, kMinimal);
  auto c = Load(path);
  ASSERT_TRUE(c.ok());
  Config copy = c->Clone();
  copy.root = "/changed";
  // A full disk: no byte can be written. (A read-only folder would not stop
  // root, who runs these tests.)
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  base::Status saved_status = copy.Save(path);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_FALSE(saved_status.ok());
  EXPECT_EQ(*base::ReadFileLimited(path, 1 << 20), kMinimal);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"c.json"});  // no temporary file left
}

TEST(CodecTest, SaveKeepsOwnerAndGroupButNotOtherUsersAccess) {
  std::string dir = TempDir();
  std::string path = dir + "/c.json";
  struct Case {
    unsigned before, after;
  };
  const Case cases[] = {{0644, 0640}, {0666, 0660}, {0604, 0600}, {0640, 0640}, {0600, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    WriteText(path, kMinimal);
    ASSERT_EQ(chmod(path.c_str(), c.before), 0);
    ASSERT_EQ(chown(path.c_str(), 4242, 4343), 0);  // these tests run as root
    auto cfg = Load(path);
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    ASSERT_TRUE(cfg->Save(path).ok());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
}

TEST(HelpersTest, AddrAndPassiveRange) {
  ServerConfig s;
  s.bind = "::1";
  s.port = 8480;
  EXPECT_EQ(s.Addr(), "[::1]:8480");
  s.bind = "0.0.0.0";
  s.port = 2121;
  EXPECT_EQ(s.Addr(), "0.0.0.0:2121");
  s.bind = "";
  EXPECT_EQ(s.Addr(), ":2121");

  s.passive_ports = " 50000 - 50019 ";
  auto r = s.PassiveRange();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, 50000);
  EXPECT_EQ(r->last, 50019);
  EXPECT_TRUE(r->set);
  for (const char* bad : {"50019-50000", "0-10", "60000-65536", "a-b"}) {
    s.passive_ports = bad;
    auto b = s.PassiveRange();
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_EQ(b.status().message(),
              "passive_ports \"" + std::string(bad) + "\": want \"start-end\" within 1-65535");
  }
  s.passive_ports = "50000";
  EXPECT_EQ(s.PassiveRange().status().message(), "passive_ports \"50000\": want \"start-end\"");
  s.passive_ports = "";
  EXPECT_FALSE(s.PassiveRange()->set);
}

TEST(HelpersTest, HomesAndDefaults) {
  UserConfig u;
  u.username = "bob";
  EXPECT_EQ(u.HomeDir(), "bob");
  u.home = "sub\\dir\\";
  EXPECT_EQ(u.HomeDir(), "sub/dir");
  u.home = "a\\b/../c";
  EXPECT_EQ(u.HomeDir(), "a/c");
  u.home = ".";
  EXPECT_EQ(u.HomeDir(), ".");
  u.home = "../x";
  EXPECT_EQ(u.HomeDir(), "../x");

  LDAPGroup g;
  EXPECT_EQ(g.HomeFor("ann"), "ann");
  g.home = "teams/{username}/in";
  EXPECT_EQ(g.HomeFor("ann"), "teams/ann/in");

  EmailConfig e;
  EXPECT_EQ(e.PortOrDefault(), 587);
  e.security = "tls";
  EXPECT_EQ(e.PortOrDefault(), 465);
  e.security = "none";
  EXPECT_EQ(e.PortOrDefault(), 25);
  e.security = "starttls";
  EXPECT_EQ(e.PortOrDefault(), 587);
}

TEST(HelpersTest, DefaultFileAndDataPath) {
  std::string dir = TempDir();
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  EXPECT_EQ(DefaultFile(), "tarnwick.json");
  WriteText("quellane.json", "{}");
  EXPECT_EQ(DefaultFile(), "quellane.json");
  WriteText("tarnwick.json", "{}");
  EXPECT_EQ(DefaultFile(), "tarnwick.json");
  ASSERT_EQ(chdir(old), 0);

  Config c;
  c.dir = dir;
  EXPECT_EQ(*c.DataPath(), dir + "/tarnwick-data");
  ASSERT_EQ(mkdir((dir + "/quellane-data").c_str(), 0700), 0);
  EXPECT_EQ(*c.DataPath(), dir + "/quellane-data");
  c.data_dir = "/elsewhere";
  EXPECT_EQ(*c.DataPath(), "/elsewhere");

  Config user_level;
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  EXPECT_EQ(*user_level.DataPath(), dir + "/tarnwick");
  setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_FALSE(user_level.DataPath().ok());
  unsetenv("XDG_CONFIG_HOME");
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", dir.c_str(), 1);
  EXPECT_EQ(*user_level.DataPath(), dir + "/.config/tarnwick");
  unsetenv("HOME");
  EXPECT_FALSE(user_level.DataPath().ok());
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
}

TEST(HelpersTest, ExampleIsValidOnceItHasPasswords) {
  Config c = Example("/srv/files");
  for (UserConfig& u : c.users) u.password_hash = "$2b$10$" + std::string(53, 'a');
  EXPECT_TRUE(c.Validate().ok()) << c.Validate().message();
  EXPECT_EQ(c.servers.size(), 4u);
  EXPECT_EQ(c.users[1].HomeDir(), "guest");
  EXPECT_EQ(c.security->upload_mode, "atomic");
}

}  // namespace
}  // namespace varuzozor::config
