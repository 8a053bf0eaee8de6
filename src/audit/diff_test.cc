#include "audit/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <set>

#include "base/json.h"

namespace varuzozor::audit {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;

json::value J(std::string_view text) { return RoundTrip(*base::ParseJson(text)); }

TEST(DiffTest, ShowsWhatChangedWithReadablePaths) {
  struct Case {
    std::string name, before, after;
    std::vector<Change> want;
  };
  const Case cases[] = {
      {"number",
       R"({"email":{"port":25}})",
       R"({"email":{"port":587}})",
       {{"email.port", "25", "587"}}},
      {"large number",
       R"({"security":{"max_connections":200}})",
       R"({"security":{"max_connections":2000000}})",
       {{"security.max_connections", "200", "2e+06"}}},
      {"added user, hash hidden",
       R"({"users":[{"username":"alice"}]})",
       R"({"users":[{"username":"alice"},{"username":"bob","password_hash":"$2b$x","home":"b"}]})",
       {{"users[bob]", "",
         R"x((added) {"home":"b","password_hash":"(hidden)","username":"bob"})x"}}},
      {"removed user",
       R"({"users":[{"username":"alice"},{"username":"bob"}]})",
       R"({"users":[{"username":"alice"}]})",
       {{"users[bob]", R"((removed) {"username":"bob"})", ""}}},
      {"password changed",
       R"({"users":[{"username":"alice","password_hash":"a"}]})",
       R"({"users":[{"username":"alice","password_hash":"b"}]})",
       {{"users[alice].password_hash", "(hidden)", "(hidden)"}}},
      {"first password",
       R"({"users":[{"username":"alice"}]})",
       R"({"users":[{"username":"alice","password_hash":"b"}]})",
       {{"users[alice].password_hash", "", "(hidden)"}}},
      {"hook secret",
       R"({"hooks":[{"url":"https://h.example/x","secret":"a"}]})",
       R"({"hooks":[{"url":"https://h.example/x","secret":"b","has_secret":true}]})",
       {{"hooks[https://h.example/x].has_secret", "", "true"},
        {"hooks[https://h.example/x].secret", "(hidden)", "(hidden)"}}},
      {"users reordered",
       R"({"users":[{"username":"a"},{"username":"b"}]})",
       R"({"users":[{"username":"b"},{"username":"a"}]})",
       {}},
      {"servers reordered",
       R"({"servers":[{"port":1},{"port":2}]})",
       R"({"servers":[{"port":2},{"port":1}]})",
       {{"servers", R"([{"port":1},{"port":2}])", R"([{"port":2},{"port":1}])"}}},
      {"flag turned off", R"({"log":{"save":true}})", R"({"log":{}})", {{"log.save", "true", ""}}},
      {"first token",
       R"({})",
       R"({"api_tokens":[{"id":"ab12cd34","label":"x","hash":"h"}]})",
       {{"api_tokens", "", "(hidden)"}}},
      {"numbers",
       R"({"a":1.5,"b":1000000,"c":1234567,"d":0.0001,"e":0.00001,"f":123456})",
       R"({})",
       {{"a", "1.5", ""},
        {"b", "1e+06", ""},
        {"c", "1.234567e+06", ""},
        {"d", "0.0001", ""},
        {"e", "1e-05", ""},
        {"f", "123456", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Diff(J(c.before), J(c.after)), c.want);
  }
}

// Every member name the configuration file can hold, and whether it is a
// secret. A new field must be added here, which makes its author decide.
const std::map<std::string, bool>& Classified() {
  static const std::map<std::string, bool> m = {
      {"root", false},
      {"data_dir", false},
      {"servers", false},
      {"protocol", false},
      {"bind", false},
      {"port", false},
      {"disabled", false},
      {"idle_timeout_minutes", false},
      {"passive_ports", false},
      {"public_host", false},
      {"tls_mode", false},
      {"cert_file", false},
      {"key_file", false},
      {"host_key_file", false},
      {"proxy_protocol", false},
      {"proxy_trusted", false},
      {"users", false},
      {"username", false},
      {"password", true},
      {"password_hash", true},
      {"public_keys", false},
      {"home", false},
      {"permissions", false},
      {"admin", false},
      {"totp_secret", true},
      {"recovery_codes", true},
      {"metrics_allow", false},
      {"role", false},
      {"security", false},
      {"allow", false},
      {"deny", false},
      {"max_connections", false},
      {"max_connections_per_ip", false},
      {"max_login_failures", false},
      {"ban_minutes", false},
      {"max_upload_mb", false},
      {"ban_escalation", false},
      {"ban_multiplier", false},
      {"ban_max_minutes", false},
      {"ban_memory_hours", false},
      {"log", false},
      {"save", false},
      {"retention_days", false},
      {"max_mb", false},
      {"hooks", false},
      {"url", false},
      {"events", false},
      {"secret", true},
      {"has_secret", false},
      {"secret_of", true},
      {"email", false},
      {"host", false},
      {"has_password", false},
      {"from", false},
      {"to", false},
      {"ldap", false},
      {"start_tls", false},
      {"ca_file", false},
      {"bind_dn", false},
      {"bind_password", true},
      {"has_bind_password", false},
      {"base_dn", false},
      {"user_filter", false},
      {"nested_groups", false},
      {"groups", false},
      {"dn", false},
      {"central", false},
      {"token", true},
      {"has_token", false},
      {"cert_sha256", false},
      {"interval_minutes", false},
      {"sections", false},
      {"serve_sections", false},
      {"cluster", false},
      {"ttl_seconds", false},
      {"mode", false},
      {"etcd", false},
      {"endpoints", false},
      {"prefix", false},
      {"commands", false},
      {"name", false},
      {"path", false},
      {"args", false},
      {"timeout_seconds", false},
      {"stdin", false},
      {"api_tokens", true},
      {"id", false},
      {"label", false},
      {"hash", true},
      {"scope", false},
      {"created", false},
      {"last_used", false},
      // Storage quotas and bandwidth limits.
      {"quota_bytes", false},
      {"quota_files", false},
      {"upload_limit_kib_s", false},
      {"download_limit_kib_s", false},
      {"total_upload_limit_kib_s", false},
      {"total_download_limit_kib_s", false},
      {"expires", false},
  };
  return m;
}

// A configuration with every field set, each secret to a text of its own.
config::Config Full(const std::string& tag) {
  config::Config c;
  c.root = "/srv";
  c.data_dir = "/var/lib/x";
  c.servers = {{"ftps", "127.0.0.1", 21, true, 5, "5000-5010", "h", "explicit", "c", "k", "hk", true,
                {"10.0.0.0/8"}}};
  c.users = {{"alice", "pw-" + tag, "hash-" + tag, {"ssh-ed25519 AAAA"}, "a", {"read"}}};
  c.admin = config::AdminConfig{
      "127.0.0.1",        8080,
      "adminhash-" + tag, "totp-" + tag,
      {"code-" + tag},    {{"bob", "bobhash-" + tag, "viewer", "bobtotp-" + tag, {"c2-" + tag}}},
      {"127.0.0.1/32"}};
  c.security = config::SecurityConfig{{"10.0.0.0/8"}, {"192.0.2.0/24"}, 1, 2, 3, 4, 5, {2, 3, 4}};
  c.log = config::LogConfig{false, 3, 4};
  c.hooks = {{"https://h.example/x", {"upload"}, "hooksecret-" + tag, true, true, "old-" + tag}};
  c.email = config::EmailConfig{
      "mail", 25, "none", "u", "mailpw-" + tag, true, "f", {"t@example.com"}, {"upload"}, true};
  c.ldap = config::LDAPConfig{"ldap://d",
                              true,
                              "ca",
                              "cn=b",
                              "bindpw-" + tag,
                              true,
                              "dc=x",
                              "(uid={username})",
                              true,
                              {{"cn=g", "h", {"read"}}},
                              true};
  c.central = config::CentralConfig{
      "https://c", "central-" + tag, true, "ab", "ca", 5, {"users"}, true, {"users"}};
  c.cluster = config::ClusterConfig{
      30, true, "active",
      config::EtcdConfig{
          {"https://e:2379"}, "/p/", "ca", "cert", "key", "node", "etcdpw-" + tag, true}};
  c.commands = {{"cmd", {"upload"}, "/bin/true", {"-x"}, 5, true, true}};
  c.tokens = {{"ab12cd34", "label", "tokenhash-" + tag, "read", {}, base::Timestamp{}}};
  // Storage quotas and bandwidth limits.
  c.users[0].quota_bytes = 4;
  c.users[0].quota_files = 5;
  c.security->quota_bytes = 12;
  c.security->quota_files = 13;
  c.users[0].upload_limit_kib_s = 6;
  c.users[0].download_limit_kib_s = 7;
  c.security->upload_limit_kib_s = 8;
  c.security->download_limit_kib_s = 9;
  c.security->total_upload_limit_kib_s = 10;
  c.security->total_download_limit_kib_s = 11;
  c.users[0].disabled = true;
  c.users[0].expires = "2027-03-01T00:00:00Z";
  return c;
}

void Names(const json::value& v, std::set<std::string>& out) {
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      out.insert(std::string(kv.key()));
      Names(kv.value(), out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) Names(e, out);
  }
}

TEST(DiffTest, EverySecretFieldIsHidden) {
  std::set<std::string> names;
  Names(RoundTrip(Full("a")), names);
  for (const std::string& n : names) {
    auto it = Classified().find(n);
    ASSERT_NE(it, Classified().end()) << "classify the new field " << n << " in this test";
    EXPECT_EQ(IsSecret(n), it->second) << n;
    EXPECT_EQ(IsSecret("users[x]." + n), it->second) << n;
  }
  // Whole sections shown as JSON keep no secret either: compare against an
  // empty configuration so that every section is shown as a value.
  for (const auto& [before, after] :
       {std::pair{Full("a"), Full("b")}, std::pair{config::Config{}, Full("b")},
        std::pair{Full("a"), config::Config{}}}) {
    std::string shown;
    for (const Change& c : Diff(before, after)) shown += c.Path + " " + c.From + " " + c.To + "\n";
    for (std::string_view tag : {"-a", "-b"}) {
      EXPECT_EQ(shown.find(tag), std::string::npos) << shown;
    }
  }
  // Changing only secrets shows each as changed, both sides hidden.
  for (const Change& c : Diff(Full("a"), Full("b"))) {
    EXPECT_TRUE(IsSecret(c.Path) || c.Path == "api_tokens") << c.Path;
    EXPECT_EQ(c.From, "(hidden)") << c.Path;
    EXPECT_EQ(c.To, "(hidden)") << c.Path;
  }
}

TEST(DiffTest, MarkersStayVisible) {
  EXPECT_FALSE(IsSecret("email.has_password"));
  EXPECT_TRUE(IsSecret("email.Password"));
  EXPECT_TRUE(IsSecret("hooks[https://x.example/a].secret"));
  EXPECT_FALSE(IsSecret("hooks[https://x.example/token]"));
  EXPECT_EQ(Show("x", J(R"({"b":{"private_key":"k","n":null},"a":[1,true]})")),
            R"x({"a":[1,true],"b":{"n":null,"private_key":"(hidden)"}})x");
}

}  // namespace
}  // namespace varuzozor::audit
