#include <gtest/gtest.h>

#include <cstdlib>

#include "config/authorized_key.h"
#include "config/config.h"

namespace varuzozor::config {
namespace {

constexpr const char* kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDi0sfJCvb2Y7V+EHFAtOz0096e80Cv07aG4UDSTG+9L ann@laptop";
constexpr const char* kEcdsa =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBJenpaKJmkYnr4QEgLtbBsFxIzVwC/"
    "pZubiiyYp0/ygCdm8ejJ4JbJbT8Pc/eY1jMse0uPbjvZQ37vtvTilRH6I= x";
const std::string kHash = "$2b$10$" + std::string(53, 'a');

// The messages Validate gives for a configuration written as JSON.
std::string Problems(const std::string& json) {
  auto c = Decode(json);
  EXPECT_TRUE(c.ok()) << json << ": " << c.status().message();
  if (!c.ok()) return "<decode failed>";
  return c->Validate().message();
}

// A valid base that each case extends with more top-level keys.
std::string With(const std::string& extra, const std::string& servers =
                     R"([{"protocol": "sftp", "port": 2222}])") {
  std::string s = R"({"root": "/srv", "servers": )" + servers;
  if (!extra.empty()) s += ", " + extra;
  return s + "}";
}

class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HOME", "/tmp", 1); }
};

TEST_F(ValidateTest, EmptyObjectNeedsRootAndServers) {
  EXPECT_EQ(Problems("{}"), "root: required\nservers: at least one is required");
}

TEST_F(ValidateTest, RuleTable) {
  struct Case {
    std::string json;
    std::string want;  // every message, one per line; empty for a valid file
  } cases[] = {
      // Servers.
      {With("", R"([{"protocol": "SFTP", "port": 22}, {"protocol": "ftps", "port": 990}])"), ""},
      {With("", R"([{"protocol": "ftps", "port": 990, "tls_mode": "Implicit"}])"),
       "servers[0].tls_mode: \"Implicit\" is not \"explicit\" or \"implicit\""},
      {With("", R"([{"protocol": "ftp", "bind": "0.0.0.0", "port": 21}, {"protocol": "ftp", "port": 21}])"),
       "servers[1]: 0.0.0.0:21 is used by another server"},
      {With("", R"([{"protocol": "ftp", "bind": "0.0.0.0", "port": 21}, {"protocol": "ftp", "bind": "127.0.0.1", "port": 21, "disabled": true}])"),
       ""},
      {With("", R"([{"protocol": "gopher", "bind": "host", "port": 0, "idle_timeout_minutes": 10081, "public_host": "::1", "passive_ports": "9-1"}])"),
       "servers[0].protocol: \"gopher\" is not \"ftp\", \"ftps\", \"sftp\" or \"web\"\n"
       "servers[0].bind: \"host\" is not an IP address\n"
       "servers[0].port: 0 is outside 1-65535\n"
       "servers[0].idle_timeout_minutes: 10081 is outside 0-10080\n"
       "servers[0].public_host: \"::1\" is not an IPv4 address\n"
       "servers[0].passive_ports \"9-1\": want \"start-end\" within 1-65535"},
      {With("", R"([{"protocol": "ftps", "port": 990, "cert_file": "c.pem", "public_host": "::ffff:10.0.0.1"}])"),
       "servers[0]: cert_file and key_file must be set together"},
      {With("", R"([{"protocol": "sftp", "port": 22, "proxy_protocol": true, "proxy_trusted": ["10.0.0.0/8", "::1"]}])"), ""},
      {With("", R"([{"protocol": "sftp", "port": 22, "proxy_protocol": true}, {"protocol": "ftp", "port": 21, "proxy_protocol": true, "proxy_trusted": ["10.0.0.0/8", "balancer", "10.1.2"]}])"),
       "servers[0].proxy_trusted: required when proxy_protocol is on\n"
       "servers[1].proxy_trusted[1]: \"balancer\" is not an IP address or a network like 192.168.1.0/24\n"
       "servers[1].proxy_trusted[2]: \"10.1.2\" is not an IP address or a network like 192.168.1.0/24"},
      // Administration page.
      {With(R"("admin": {"bind": "0.0.0.0", "port": 2222, "password_hash": "x"})"),
       "admin: 0.0.0.0:2222 is used by a server"},
      {With(R"("admin": {"port": 2222, "password_hash": "x"})"), ""},
      {With(R"("admin": {"port": 8480, "password_hash": "x", "metrics_allow": ["127.0.0.1/32", "::1", "10.0.0.0/33", "prometheus"]})"),
       "admin.metrics_allow[2]: \"10.0.0.0/33\" is not an IP address or a network like 192.168.1.0/24\n"
       "admin.metrics_allow[3]: \"prometheus\" is not an IP address or a network like 192.168.1.0/24"},
      {With(R"("admin": {"port": 8480, "password_hash": "x", "hosts": ["admin.example.org", "NAS", "files.lan.", "203.0.113.9", "::1", "", "ev il", "*.example.org", "a..b", "-x.example", "host:8480", "[::1]", "10.1.2"]})"),
       "admin.hosts[5]: \"\" is not a host name or an IP address\n"
       "admin.hosts[6]: \"ev il\" is not a host name or an IP address\n"
       "admin.hosts[7]: \"*.example.org\" is not a host name or an IP address\n"
       "admin.hosts[8]: \"a..b\" is not a host name or an IP address\n"
       "admin.hosts[9]: \"-x.example\" is not a host name or an IP address\n"
       "admin.hosts[10]: \"host:8480\" is not a host name or an IP address\n"
       "admin.hosts[11]: \"[::1]\" is not a host name or an IP address\n"
       "admin.hosts[12]: \"10.1.2\" is not a host name or an IP address"},
      {With(R"("admin": {"port": 70000, "totp_secret": "abc", "users": [)"
            R"({"username": "Bob", "password_hash": ")" + kHash + R"(", "role": "viewer"},)"
            R"({"username": "bob", "password_hash": "nope", "role": "boss", "totp_secret": "JBSWY3DPEHPK3PXP"},)"
            R"({"username": " x", "password_hash": ")" + kHash + R"(", "role": "operator"}]})"),
       "admin.port: 70000 is outside 1-65535\n"
       "admin.password_hash: required\n"
       "admin.totp_secret: not a valid secret\n"
       "admin.users[1].username: \"bob\" is defined twice\n"
       "admin.users[1].password_hash: not a bcrypt hash\n"
       "admin.users[1].role: \"boss\" is not \"administrator\", \"operator\" or \"viewer\"\n"
       "admin.users[2].username: required, without spaces at the ends"},
      // Guard.
      {With(R"("security": {"allow": ["10.0.0.0/8", "nope"], "deny": ["10.1.2"], "max_connections": -1, "ban_minutes": 0, "max_login_failures": 3, "max_upload_mb": 1099511627777, "ban_escalation": {"ban_multiplier": 2, "ban_max_minutes": 0, "ban_memory_hours": 0}})"),
       "security.allow[1]: \"nope\" is not an IP address or a network like 192.168.1.0/24\n"
       "security.deny[0]: \"10.1.2\" is not an IP address or a network like 192.168.1.0/24\n"
       "security.max_connections: must not be negative\n"
       "security.ban_minutes: required when max_login_failures is set\n"
       "security.max_upload_mb: too large\n"
       "security.ban_escalation.ban_max_minutes: required when ban_multiplier is above 1\n"
       "security.ban_escalation.ban_memory_hours: required when ban_multiplier is above 1"},
      {With(R"("security": {"ban_minutes": 30, "ban_escalation": {"ban_multiplier": 1001, "ban_max_minutes": 20, "ban_memory_hours": 87601}})"),
       "security.ban_escalation.ban_multiplier: too large\n"
       "security.ban_escalation.ban_memory_hours: too large\n"
       "security.ban_escalation.ban_max_minutes: must not be below ban_minutes"},
      {With(R"("security": {"upload_mode": "Atomic"})"),
       "security.upload_mode: \"Atomic\" is not \"direct\" or \"atomic\""},
      {With(R"("scan": {"clamd": "tcp:127.0.0.1:99999", "command": ["prog"], "timeout_seconds": -1, "on_error": "ignore"})"),
       "scan: exactly one of clamd and command is needed\n"
       "scan.clamd: \"tcp:127.0.0.1:99999\" is not \"unix:/path\" or \"tcp:host:port\"\n"
       "scan.command[0]: \"prog\" must be an absolute path\n"
       "scan.timeout_seconds: must be between 0 and 3600\n"
       "scan.on_error: \"ignore\" is not \"reject\" or \"publish\"\n"
       "scan: needs security.upload_mode \"atomic\""},
      // Storage quotas.
      {With(R"("security": {"quota_bytes": -1, "quota_files": 1099511627777}, "users": [{"username": "q", "password": "p", "quota_bytes": 1152921504606846977, "quota_files": -2}])"),
       "security.quota_bytes: must not be negative\n"
       "security.quota_files: too large\n"
       "users[0].quota_files: must not be negative\n"
       "users[0].quota_bytes: too large"},
      // Event files.
      {With(R"("log": {"retention_days": 36501, "max_mb": -1})"),
       "log.retention_days: too large; use 0 to keep events whatever their age\n"
       "log.max_mb: must not be negative"},
      // Webhooks.
      {With(R"("hooks": [{"url": "ftp://x"}, {"url": "https://"}, {"url": "https://a/h", "events": [" "]}, {"url": "https://a/h"}, {"url": "http://a b"}])"),
       "hooks[0].url: \"ftp://x\" must start with http:// or https://\n"
       "hooks[1].url: \"https://\" has no host\n"
       "hooks[2].events[0]: must not be empty\n"
       "hooks[3].url: \"https://a/h\" is used by another webhook\n"
       "hooks[4].url: \"http://a b\" is not a valid address"},
      // Central configuration.
      {With(R"("central": {"url": "http://10.0.0.5:8480", "cert_sha256": "ab:cd", "interval_minutes": 1441, "sections": ["users", "disks", "users"]})"),
       "central.url: a server on another computer needs https://, so that the token and the "
       "settings are not sent in clear\n"
       "central.token: required\n"
       "central.cert_sha256: must be the SHA-256 of the certificate, 64 hexadecimal digits\n"
       "central.interval_minutes: 1441 is not between 1 and 1440\n"
       "central.sections: \"disks\" is not one of users, security, log, hooks, commands, email, ldap\n"
       "central.sections: \"users\" is listed twice"},
      {With(R"("central": {"url": "http://127.0.0.1:8480", "has_token": true, "interval_minutes": 0})"), ""},
      // What is served is checked also while pulling is off.
      {With(R"("central": {"disabled": true, "url": "nope", "serve_sections": ["ldap", "widgets", "ldap"]})"),
       "central.serve_sections: \"widgets\" is not one of users, security, log, hooks, commands, email, ldap\n"
       "central.serve_sections: \"ldap\" is listed twice"},
      {With(R"("central": {"disabled": true, "serve_sections": ["users", "security"]})"), ""},
      {With(R"("central": {"url": "nope", "token": "t", "interval_minutes": -5})"),
       "central.url: \"nope\" must be an address such as https://central.example.com:8480\n"
       "central.interval_minutes: -5 is not between 1 and 1440"},
      {With(R"("central": {"url": "nope", "disabled": true})"), ""},
      // Only "localhost" and loopback addresses are this computer; a name that
      // merely starts like one is another computer.
      {With(R"("central": {"url": "http://127.0.0.1.example.invalid:8480", "token": "t"})"),
       "central.url: a server on another computer needs https://, so that the token and the "
       "settings are not sent in clear"},
      {With(R"("central": {"url": "http://localhost.example.invalid:8480", "token": "t"})"),
       "central.url: a server on another computer needs https://, so that the token and the "
       "settings are not sent in clear"},
      {With(R"("central": {"url": "http://127.0.0.1%2eexample.invalid/", "token": "t"})"),
       "central.url: a server on another computer needs https://, so that the token and the "
       "settings are not sent in clear"},
      {With(R"("central": {"url": "http://[::ffff:10.0.0.1]:8480", "token": "t"})"),
       "central.url: a server on another computer needs https://, so that the token and the "
       "settings are not sent in clear"},
      {With(R"("central": {"url": "http://localhost:8480/", "token": "t"})"), ""},
      {With(R"("central": {"url": "http://127.9.8.7", "token": "t"})"), ""},
      {With(R"("central": {"url": "http://[::1]:8480", "token": "t"})"), ""},
      // Cluster, also when disabled.
      {With(R"("cluster": {"ttl_seconds": 2, "disabled": true})"),
       "cluster.ttl_seconds: 2 is not between 3 and 300"},
      {With(R"("cluster": {"ttl_seconds": 300})"), ""},
      {With(R"("cluster": {"mode": "failover", "etcd": {"endpoints": ["https://etcd1.example.com:2379", "http://127.0.0.1:2379/"], "prefix": "/site-a/", "ca_file": "/etc/ca.pem", "cert_file": "c.pem", "key_file": "k.pem", "username": "node", "password": "pw"}})"), ""},
      {With(R"("cluster": {"mode": "both", "disabled": true, "etcd": {"endpoints": ["http://etcd1.example.com:2379", "ftp://x", "https://u:p@x:2379", "https://x:2379/v3/kv", "https://[::1]:2379?a=b", "junk"], "prefix": "tarnwick", "cert_file": "c.pem", "password": "pw"}})"),
       "cluster.mode: \"both\" must be \"failover\" or \"active\"\n"
       "cluster.etcd.endpoints[0]: an etcd server on another computer needs https://, so that "
       "sign-ins and settings are not sent in clear\n"
       "cluster.etcd.endpoints[1]: \"ftp://x\" must be an address such as https://etcd1.example.com:2379\n"
       "cluster.etcd.endpoints[2]: \"https://u:p@x:2379\" must be an address such as https://etcd1.example.com:2379\n"
       "cluster.etcd.endpoints[3]: \"https://x:2379/v3/kv\" must be an address such as https://etcd1.example.com:2379\n"
       "cluster.etcd.endpoints[4]: \"https://[::1]:2379?a=b\" must be an address such as https://etcd1.example.com:2379\n"
       "cluster.etcd.endpoints[5]: \"junk\" must be an address such as https://etcd1.example.com:2379\n"
       "cluster.etcd.prefix: \"tarnwick\" must start and end with / and hold at most 128 visible characters\n"
       "cluster.etcd: cert_file and key_file go together\n"
       "cluster.etcd.username: required with password"},
      {With(R"("cluster": {"etcd": {"endpoints": ["https://x:2379"], "prefix": "/a b/", "username": "node"}})"),
       "cluster.etcd.prefix: \"/a b/\" must start and end with / and hold at most 128 visible characters\n"
       "cluster.etcd.password: required with username"},
      {With(R"("cluster": {"mode": "active"})"),
       "cluster.etcd.endpoints: required in mode \"active\"\n"
       "cluster.mode: \"active\" is not supported by this version"},
      // Directory sign-in.
      {With(R"("ldap": {"url": "ldap://dc.example.com", "bind_dn": "cn=x", "user_filter": "uid={username}", "groups": [{"dn": " ", "home": "../{username}", "permissions": ["read", "fly"]}, {"dn": "cn=g", "permissions": []}]})"),
       "ldap.url: a directory on another computer needs ldaps:// or start_tls, so that passwords "
       "are not sent in clear\n"
       "ldap.base_dn: required\n"
       "ldap.bind_password: required with bind_dn\n"
       "ldap.user_filter: must be a filter in parentheses that contains {username}\n"
       "ldap.groups[0].dn: required\n"
       "ldap.groups[0].home: \"../{username}\" must be a folder below root\n"
       "ldap.groups[0].permissions: \"fly\" is not \"read\", \"write\", \"delete\" or \"list\"\n"
       "ldap.groups[1].permissions: at least one is required"},
      {With(R"("ldap": {"url": "ldap://dc.example.com", "start_tls": true, "base_dn": "dc=x", "groups": [{"dn": "cn=g", "home": "teams\\{username}", "permissions": ["read"]}]})"), ""},
      {With(R"("ldap": {"url": "http://x", "base_dn": "dc=x"})"),
       "ldap.url: \"http://x\" must be ldap://host or ldaps://host\n"
       "ldap.groups: at least one group is required: people in no group cannot sign in"},
      // E-mail.
      {With(R"("email": {"host": "smtp.example.com", "port": 0, "from": "Tarnwick <t@example.com>", "to": ["a@example.com"]})"), ""},
      {With(R"("email": {"host": "a b", "port": 65536, "security": "ssl", "from": "nobody", "to": ["ok@x.org", "bad@"], "events": [""], "password": "a\nb"})"),
       "email.host: required, a name or address without spaces\n"
       "email.port: must be within 1-65535\n"
       "email.security: \"ssl\" is not \"starttls\", \"tls\" or \"none\"\n"
       "email.from: \"nobody\" is not an email address\n"
       "email.to[1]: \"bad@\" is not an email address\n"
       "email.events[0]: must not be empty\n"
       "email.username and email.password must not contain line breaks"},
      {With(R"("email": {"host": "x", "port": -1, "from": "a@b", "to": []})"),
       "email.port: must be within 1-65535\nemail.to: at least one address is required"},
      // Event commands.
      {With(R"("commands": [{"name": "a", "events": ["upload"], "path": "/bin/true"}, {"name": "a", "events": [], "path": "rel", "timeout_seconds": 301}, {"name": " ", "events": ["x"], "path": ""}])"),
       "commands[1].name: \"a\" is used by another command\n"
       "commands[1].path: \"rel\" must be an absolute path\n"
       "commands[1].events: at least one event is needed\n"
       "commands[1].timeout_seconds: must be between 0 and 300\n"
       "commands[2].name: must not be empty\n"
       "commands[2].path: must not be empty"},
      // API tokens.
      {With(R"("api_tokens": [{"id": "a", "label": ")" + std::string(64, 'x') +
            R"(", "hash": "h", "scope": "read", "created": "2026-01-01T00:00:00Z"}, {"id": "a", "label": ")" +
            std::string(65, 'x') + R"(", "hash": "", "scope": "all", "created": "2026-01-01T00:00:00Z"}, {"id": "", "label": "a\tb", "hash": "h", "scope": "full", "created": "2026-01-01T00:00:00Z"}, {"id": "c", "label": "   ", "hash": "h", "scope": "central", "created": "2026-01-01T00:00:00Z"}])"),
       "api_tokens[1].id: \"a\" is used by another token\n"
       "api_tokens[1].hash: required\n"
       "api_tokens[1].label: the label must be at most 64 characters\n"
       "api_tokens[1].scope: \"all\" is not \"read\", \"full\" or \"central\"\n"
       "api_tokens[2].id: required\n"
       "api_tokens[2].label: the label must not contain control characters\n"
       "api_tokens[3].label: give the token a label"},
      // File-transfer accounts.
      {With(std::string(R"("users": [{"username": "keys", "public_keys": [")") + kEd25519 + R"("]}, )"
            R"({"username": "Bob", "password": "x"}, {"username": "bob", "password_hash": "h"}])"),
       ""},
      {With(std::string(R"("users": [{"username": "a:b", "password": "x"}, {"username": "a:b"}, )"
            R"({"username": "c", "password": "x", "password_hash": "y", "home": "../up", "permissions": ["read", "fly"]}, )"
            R"({"username": "d", "public_keys": ["ssh-ed25519 AAAA", ")") + kEcdsa + R"(", "no-pty )" + kEcdsa +
            R"("], "home": "x/NUL.txt"}, {"username": "", "password": "x"}])"),
       // A home taken from a bad name is no folder below root either.
       "users[0].username: \"a:b\" must not be \".\" or \"..\" or contain ':' or '/'\n"
       "users[0].home: \"\" must be a folder below root\n"
       "users[1].username: \"a:b\" must not be \".\" or \"..\" or contain ':' or '/'\n"
       "users[1]: set exactly one of password and password_hash (or only public_keys, for an "
       "SFTP-only account)\n"
       "users[1].home: \"\" must be a folder below root\n"
       "users[2]: set exactly one of password and password_hash (or only public_keys, for an "
       "SFTP-only account)\n"
       "users[2].home: \"../up\" must be a folder below root\n"
       "users[2].permissions: \"fly\" is not \"read\", \"write\", \"delete\" or \"list\"\n"
       "users[3].public_keys[0]: not a public key in authorized_keys format\n"
       "users[3].public_keys[2]: the same key is listed twice\n"
       "users[3].home: \"x/NUL.txt\" must be a folder below root\n"
       "users[4].username: required\n"
       "users[4].home: \"\" must be a folder below root"},
      // Bandwidth limits.
      {With(R"("security": {"upload_limit_kib_s": 1024, "download_limit_kib_s": -1, "total_upload_limit_kib_s": 4294967297, "total_download_limit_kib_s": 0}, )"
            R"("users": [{"username": "a", "password": "x", "upload_limit_kib_s": 4294967296, "download_limit_kib_s": -5}])"),
       "security.download_limit_kib_s: must not be negative\n"
       "security.total_upload_limit_kib_s: too large; use 0 for no limit\n"
       "users[0].download_limit_kib_s: must not be negative"},
      // Disabled and expiring accounts.
      {With(R"("users": [{"username": "a", "password": "x", "disabled": true, "expires": "2027-03-01T00:00:00+01:00"}, )"
            R"({"username": "b", "password": "x", "expires": "2027-03-01"}, )"
            R"({"username": "c", "password": "x", "expires": "2999-01-01T00:00:00Z"}])"),
       "users[1].expires: \"2027-03-01\" is not a time such as \"2027-03-01T00:00:00Z\" (RFC 3339, "
       "with its UTC offset)\n"
       "users[2].expires: must be before the year 2200; leave it out for no expiry"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Problems(c.json), c.want) << c.json;
  }
}

TEST_F(ValidateTest, FillsInValuesEvenWhenFailing) {
  auto c = Decode(R"({"servers": [{"protocol": "FTPS", "port": 990}], "admin": {"port": 8480}})");
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->Validate().ok());
  EXPECT_EQ(c->servers[0].protocol, "ftps");
  EXPECT_EQ(c->servers[0].tls_mode, "explicit");
  EXPECT_EQ(c->servers[0].bind, "0.0.0.0");
  EXPECT_EQ(c->admin->bind, "127.0.0.1");
}

TEST(ParseNetworkTest, Forms) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: error
  } cases[] = {
      {" 10.1.2.3 ", "10.1.2.3/32"},       {"10.1.2.3/8", "10.0.0.0/8"},
      {"::ffff:10.0.0.1", "10.0.0.1/32"}, {"fe80::1%eth0", "fe80::1/128"},
      {"2001:db8::1/32", "2001:db8::/32"}, {"10.1.2", nullptr},
      {"10.0.0.0/33", nullptr},            {"", nullptr},
  };
  for (const Case& c : cases) {
    auto n = ParseNetwork(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(n.ok()) << c.in;
    } else {
      ASSERT_TRUE(n.ok()) << c.in;
      EXPECT_EQ(n->String(), c.want);
    }
  }
  EXPECT_TRUE(ParseNetwork("10.0.0.0/8")->Contains(*ParseNetwork("10.200.0.1")));
  EXPECT_FALSE(ParseNetwork("10.0.0.0/8")->Contains(*ParseNetwork("11.0.0.1")));
}

TEST(AuthorizedKeyTest, ParsesOptionsAndComments) {
  auto k = ParseAuthorizedKey(std::string("from=\"10.0.0.1,host a\",no-pty ") + kEd25519);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->options, "from=\"10.0.0.1,host a\",no-pty");
  EXPECT_EQ(k->type, "ssh-ed25519");
  EXPECT_EQ(k->comment, "ann@laptop");
  EXPECT_EQ(AuthorizedKeyBlob(kEd25519), k->blob);
  // The type word must match the key inside.
  std::string wrong = std::string(kEd25519);
  wrong.replace(0, 11, "ssh-rsa");
  EXPECT_FALSE(ParseAuthorizedKey(wrong).has_value());
  EXPECT_FALSE(ParseAuthorizedKey("# comment").has_value());
  EXPECT_FALSE(ParseAuthorizedKey("no-pty").has_value());
}

}  // namespace
}  // namespace varuzozor::config
