// The configuration file of an installation.
//
// Owns: the record types of the one JSON configuration file, their defaults,
// loading (strict decoding, then validation), atomic saving, the default file
// name, the data folder and the starting configuration that `init` writes.
// Uses: base. Thread safety: no state and no locks; a Config belongs to whoever
// holds it (copies share nothing).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/timefmt.h"

namespace varuzozor::config {

struct ServerConfig {
  std::string protocol;  // "ftp", "ftps" or "sftp"
  std::string bind;
  int64_t port = 0;
  bool disabled = false;
  int64_t idle_timeout_minutes = 0;
  std::string passive_ports;
  std::string public_host;
  std::string tls_mode;
  std::string cert_file;
  std::string key_file;
  std::string host_key_file;
  // Connections open with a PROXY protocol header (v1 or v2) naming the
  // client; only peers in proxy_trusted (networks, as for allow/deny) may
  // connect at all.
  bool proxy_protocol = false;
  std::vector<std::string> proxy_trusted;

  // "bind:port", "[bind]:port" for IPv6, ":port" when bind is empty.
  std::string Addr() const;
  struct Range {
    int first = 0;
    int last = 0;
    bool set = false;
  };
  // Parses passive_ports; no range when it is empty.
  base::Result<Range> PassiveRange() const;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct UserConfig {
  std::string username;
  std::string password;
  std::string password_hash;
  std::vector<std::string> public_keys;
  std::string home;
  std::vector<std::string> permissions;
  // Bandwidth limits of the account, shared by all its connections; 0 takes
  // security's default.
  int64_t upload_limit_kib_s = 0;
  int64_t download_limit_kib_s = 0;

  // Storage quota of the home folder as this account sees it; 0: the
  // security section's default.
  int64_t quota_bytes = 0;
  int64_t quota_files = 0;

  // A disabled account cannot sign in and its sessions end; the account and
  // its files stay as they are.
  bool disabled = false;
  // An RFC 3339 time (e.g. "2027-03-01T00:00:00Z") from which the account can
  // no longer sign in and its running sessions end; "" never.
  std::string expires;

  // The account's home below root, cleaned, "/" separated ("." is the root).
  std::string HomeDir() const;
  friend bool operator==(const UserConfig&, const UserConfig&) = default;
};

struct AdminUser {
  std::string username;
  std::string password_hash;
  std::string role;
  std::string totp_secret;
  std::vector<std::string> recovery_codes;
  friend bool operator==(const AdminUser&, const AdminUser&) = default;
};

struct AdminConfig {
  std::string bind;
  int64_t port = 0;
  std::string password_hash;
  std::string totp_secret;
  std::vector<std::string> recovery_codes;
  std::vector<AdminUser> users;
  // Networks that may read /metrics without a token; empty: a token only.
  std::vector<std::string> metrics_allow;
  // Host names (or IP addresses) the page answers to besides this machine's
  // own addresses, "localhost" and the host name; a request naming another
  // host is refused.
  std::vector<std::string> hosts;

  std::string Addr() const;
  friend bool operator==(const AdminConfig&, const AdminConfig&) = default;
};

struct BanEscalation {
  int64_t multiplier = 1;
  int64_t max_minutes = 0;
  int64_t memory_hours = 0;

  bool Enabled() const { return multiplier > 1; }
  friend bool operator==(const BanEscalation&, const BanEscalation&) = default;
};

struct SecurityConfig {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  int64_t max_connections = 0;
  int64_t max_connections_per_ip = 0;
  int64_t max_login_failures = 0;
  int64_t ban_minutes = 0;
  int64_t max_upload_mb = 0;
  BanEscalation ban_escalation;

  // Default storage quota of accounts that set none; 0: no quota.
  int64_t quota_bytes = 0;
  int64_t quota_files = 0;
  // Bandwidth: the default of each account, and the whole server's; 0: none.
  int64_t upload_limit_kib_s = 0;
  int64_t download_limit_kib_s = 0;
  int64_t total_upload_limit_kib_s = 0;
  int64_t total_download_limit_kib_s = 0;
  // Where uploads are written while under way: "direct" (in place, also when
  // empty) or "atomic" (aside, put in place when they end cleanly).
  std::string upload_mode;
  friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

struct LogConfig {
  bool save = true;
  int64_t retention_days = 30;
  int64_t max_mb = 200;
  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

struct HookConfig {
  std::string url;
  std::vector<std::string> events;
  std::string secret;
  bool disabled = false;
  bool has_secret = false;  // administration API only
  std::string secret_of;    // administration API only
  friend bool operator==(const HookConfig&, const HookConfig&) = default;
};

struct CommandConfig {
  std::string name;
  std::vector<std::string> events;
  std::string path;
  std::vector<std::string> args;
  int64_t timeout_seconds = 0;
  bool stdin_event = false;  // key "stdin"
  bool disabled = false;
  friend bool operator==(const CommandConfig&, const CommandConfig&) = default;
};

struct EmailConfig {
  std::string host;
  int64_t port = 0;
  std::string security;
  std::string username;
  std::string password;
  bool has_password = false;  // administration API only
  std::string from;
  std::vector<std::string> to;
  std::vector<std::string> events;
  bool disabled = false;

  std::vector<std::string> EventList() const;
  int64_t PortOrDefault() const;
  friend bool operator==(const EmailConfig&, const EmailConfig&) = default;
};

struct LDAPGroup {
  std::string dn;
  std::string home;
  std::vector<std::string> permissions;

  // The home template with "{username}" replaced by `name` (not cleaned).
  std::string HomeFor(std::string_view name) const;
  friend bool operator==(const LDAPGroup&, const LDAPGroup&) = default;
};

struct LDAPConfig {
  std::string url;
  bool start_tls = false;
  std::string ca_file;
  std::string bind_dn;
  std::string bind_password;
  bool has_bind_password = false;  // administration API only
  std::string base_dn;
  std::string user_filter;
  bool nested_groups = false;
  std::vector<LDAPGroup> groups;
  bool disabled = false;

  std::string FilterOrDefault() const;
  friend bool operator==(const LDAPConfig&, const LDAPConfig&) = default;
};

struct CentralConfig {
  std::string url;
  std::string token;
  bool has_token = false;  // administration API only
  std::string cert_sha256;
  std::string ca_file;
  int64_t interval_minutes = 0;
  std::vector<std::string> sections;
  bool disabled = false;
  // What this installation gives others that pull from it; empty: every
  // shared section. Applies also while pulling is disabled.
  std::vector<std::string> serve_sections;

  std::vector<std::string> SectionsOrDefault() const;
  std::vector<std::string> ServeSectionsOrDefault() const;
  friend bool operator==(const CentralConfig&, const CentralConfig&) = default;
};

// The check of every upload before it is published (needs
// security.upload_mode "atomic").
struct ScanConfig {
  std::string clamd;                 // "unix:/path" or "tcp:host:port"
  std::vector<std::string> command;  // program and arguments; "{path}" is the file
  int64_t timeout_seconds = 0;       // 0: 120
  int64_t max_mb = 0;                // larger files are not scanned; 0: all are
  bool refuse_unscanned = false;     // refuse files over max_mb instead of publishing them
  std::string on_error;              // "reject" (also when empty) or "publish"
  bool quarantine = false;           // keep refused files in <data>/quarantine
  friend bool operator==(const ScanConfig&, const ScanConfig&) = default;
};

// The etcd cluster that active nodes keep their shared state in.
struct EtcdConfig {
  std::vector<std::string> endpoints;  // "https://host:2379", ...
  std::string prefix;                  // empty: "/tarnwick/"
  std::string ca_file;
  std::string cert_file;  // a client certificate, with key_file
  std::string key_file;
  std::string username;
  std::string password;
  bool has_password = false;  // administration API only

  std::string PrefixOrDefault() const;
  friend bool operator==(const EtcdConfig&, const EtcdConfig&) = default;
};

struct ClusterConfig {
  int64_t ttl_seconds = 0;
  bool disabled = false;
  // "failover" (one node serves, the lease on the shared folder picks it) or
  // "active" (every node serves, shared state in etcd); empty: "failover".
  std::string mode;
  std::optional<EtcdConfig> etcd;

  std::string ModeOrDefault() const { return mode.empty() ? "failover" : mode; }
  friend bool operator==(const ClusterConfig&, const ClusterConfig&) = default;
};

struct TokenConfig {
  std::string id;
  std::string label;
  std::string hash;
  std::string scope;
  base::Timestamp created;
  std::optional<base::Timestamp> last_used;
  friend bool operator==(const TokenConfig&, const TokenConfig&) = default;
};

struct Config {
  std::string root;
  std::string data_dir;
  std::vector<ServerConfig> servers;
  std::vector<UserConfig> users;
  std::optional<AdminConfig> admin;
  std::optional<SecurityConfig> security;
  std::optional<LogConfig> log;
  std::vector<HookConfig> hooks;
  std::optional<EmailConfig> email;
  std::optional<LDAPConfig> ldap;
  std::optional<CentralConfig> central;
  std::optional<ClusterConfig> cluster;
  std::vector<CommandConfig> commands;
  std::vector<TokenConfig> tokens;  // key "api_tokens"
  std::optional<ScanConfig> scan;

  // Absolute folder of the file; never stored in it. Set by Load and Save.
  std::string dir;

  // Checks every rule and reports each broken one on its own line. Fills in
  // server bind, FTPS tls_mode, admin bind and lower-cases protocols, also
  // when it fails.
  base::Status Validate();
  // Writes the file atomically; the old file stays on failure. A new file
  // gets mode 0600; an existing one keeps its owner, group and mode except
  // for the bits of other users, which are cleared, and a symbolic link is
  // followed (the file it names is replaced).
  base::Status Save(const std::string& path);
  // Writes a new file (mode 0600); fails with EEXIST (base::ErrnoOf) when
  // anything is at `path` already, also when it appeared meanwhile.
  base::Status Create(const std::string& path);
  // A deep copy.
  Config Clone() const { return *this; }
  // The folder for keys, certificate, event files, audit trail and cluster files.
  base::Result<std::string> DataPath() const;
  SecurityConfig SecurityOrDefault() const;
  LogConfig LogOrDefault() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The error every load problem carries, so callers can tell it from others.
inline const base::Sentinel kErrInvalidConfigFile{"invalid configuration file"};

// Reads, decodes and validates a configuration file.
base::Result<Config> Load(const std::string& path);
// Decodes the JSON text of a configuration (no validation). Errors have no path.
base::Result<Config> Decode(std::string_view text);
// The JSON form that Save writes: two-space indentation and a final line feed.
std::string Encode(const Config& config);

// "tarnwick.json", or "quellane.json" when only that one exists here.
std::string DefaultFile();
// The starting configuration for an absolute root folder.
Config Example(const std::string& root);
SecurityConfig DefaultSecurity();

// The default e-mail events and the central sections, in their fixed order.
const std::vector<std::string>& DefaultEmailEvents();
const std::vector<std::string>& CentralSections();
const std::vector<std::string>& DefaultCentralSections();

// An allow/deny entry: an address (single-address network) or a CIDR network.
struct Network {
  bool v4 = true;
  std::array<unsigned char, 16> addr{};  // v4 uses the first four bytes
  int bits = 0;

  bool Contains(const Network& address) const;
  std::string String() const;
  friend bool operator==(const Network&, const Network&) = default;
};
base::Result<Network> ParseNetwork(std::string_view text);
// Empty when the label is valid, else the reason.
std::string ValidTokenLabel(std::string_view label);
bool ValidRole(std::string_view role);

// A relative path that stays inside the folder it is relative to ("/" or "\"
// separators); see the rules in validate.cc.
bool IsLocalPath(std::string_view path);
// Lexical cleaning with "/" and "\" as separators, written with "/".
std::string CleanPath(std::string_view path);

}  // namespace varuzozor::config
