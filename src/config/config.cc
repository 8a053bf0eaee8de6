#include "config/config.h"

#include <unistd.h>

#include <cstdlib>

#include "base/file.h"
#include "base/json.h"

namespace varuzozor::config {

using base::Error;

namespace {
constexpr std::size_t kMaxFileBytes = 16 << 20;
}

std::string ServerConfig::Addr() const {
  std::string p = std::to_string(port);
  if (bind.find(':') != std::string::npos) return "[" + bind + "]:" + p;
  return bind + ":" + p;
}

std::string AdminConfig::Addr() const {
  std::string p = std::to_string(port);
  if (bind.find(':') != std::string::npos) return "[" + bind + "]:" + p;
  return bind + ":" + p;
}

base::Result<ServerConfig::Range> ServerConfig::PassiveRange() const {
  if (passive_ports.empty()) return Range{};
  auto dash = passive_ports.find('-');
  if (dash == std::string::npos) {
    return Error("passive_ports " + base::Quote(passive_ports) + ": want \"start-end\"");
  }
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  auto number = [](std::string_view s, int64_t& out) {
    if (s.empty() || s.size() > 9) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  int64_t first, last;
  std::string_view text = passive_ports;
  if (number(trim(text.substr(0, dash)), first) && number(trim(text.substr(dash + 1)), last) &&
      first > 0 && last <= 65535 && last >= first) {
    return Range{static_cast<int>(first), static_cast<int>(last), true};
  }
  return Error("passive_ports " + base::Quote(passive_ports) +
               ": want \"start-end\" within 1-65535");
}

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && (path[0] == '/' || path[0] == '\\');
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // dropped
    } else if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
    } else {
      out.push_back(elem);
    }
    i = j + 1;
  }
  std::string s = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += "/";
    s += out[k];
  }
  if (s.empty()) s = ".";
  return s;
}

std::string UserConfig::HomeDir() const {
  if (home.empty()) return username;
  return CleanPath(home);
}

std::string LDAPGroup::HomeFor(std::string_view name) const {
  std::string t = home.empty() ? "{username}" : home;
  std::string out;
  static constexpr std::string_view kVar = "{username}";
  std::size_t i = 0;
  for (;;) {
    std::size_t j = t.find(kVar, i);
    if (j == std::string::npos) break;
    out.append(t, i, j - i).append(name);
    i = j + kVar.size();
  }
  out.append(t, i);
  return out;
}

std::string LDAPConfig::FilterOrDefault() const {
  if (!user_filter.empty()) return user_filter;
  return "(&(objectClass=user)(sAMAccountName={username}))";
}

std::string EtcdConfig::PrefixOrDefault() const { return prefix.empty() ? "/tarnwick/" : prefix; }

const std::vector<std::string>& DefaultEmailEvents() {
  static const std::vector<std::string> v = {
      "blocked",       "server_failed",   "start_failed",     "admin_login_failed", "api_token_failed",
      "hook_failed",   "ldap_error",      "cluster_promoted", "cluster_demoted"};
  return v;
}

const std::vector<std::string>& CentralSections() {
  static const std::vector<std::string> v = {"users",    "security", "log",  "hooks",
                                             "commands", "email",    "ldap"};
  return v;
}

const std::vector<std::string>& DefaultCentralSections() {
  static const std::vector<std::string> v = {"users", "security"};
  return v;
}

std::vector<std::string> EmailConfig::EventList() const {
  return events.empty() ? DefaultEmailEvents() : events;
}

int64_t EmailConfig::PortOrDefault() const {
  if (port != 0) return port;
  if (security == "tls") return 465;
  if (security == "none") return 25;
  return 587;
}

std::vector<std::string> CentralConfig::SectionsOrDefault() const {
  return sections.empty() ? DefaultCentralSections() : sections;
}

std::vector<std::string> CentralConfig::ServeSectionsOrDefault() const {
  return serve_sections.empty() ? CentralSections() : serve_sections;
}

SecurityConfig DefaultSecurity() {
  SecurityConfig s;
  s.max_connections = 200;
  s.max_connections_per_ip = 20;
  s.max_login_failures = 5;
  s.ban_minutes = 15;
  s.max_upload_mb = 0;
  s.ban_escalation = BanEscalation{1, 0, 0};
  return s;
}

SecurityConfig Config::SecurityOrDefault() const {
  return security ? *security : DefaultSecurity();
}

LogConfig Config::LogOrDefault() const { return log ? *log : LogConfig{}; }

std::string DefaultFile() {
  if (!base::PathExists("quellane.json")) return "tarnwick.json";
  if (base::PathExists("tarnwick.json")) return "tarnwick.json";
  return "quellane.json";
}

base::Result<std::string> Config::DataPath() const {
  if (!data_dir.empty()) return data_dir;
  if (!dir.empty()) {
    std::string old = dir + "/quellane-data";
    if (base::IsDirectory(old)) return old;
    return dir + "/tarnwick-data";
  }
  // The per-user configuration folder, as the XDG base directory rules name it.
  std::string base_dir;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    if (x[0] != '/') return Error("path in $XDG_CONFIG_HOME is relative");
    base_dir = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    base_dir = std::string(h) + "/.config";
  } else {
    return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  std::string old = base_dir + "/quellane";
  if (base::IsDirectory(old)) return old;
  return base_dir + "/tarnwick";
}

Config Example(const std::string& root) {
  Config c;
  c.root = root;
  c.security = DefaultSecurity();
  // New installations publish uploads only once they are complete.
  c.security->upload_mode = "atomic";
  c.log = LogConfig{true, 30, 200};
  ServerConfig ftp;
  ftp.protocol = "ftp";
  ftp.bind = "0.0.0.0";
  ftp.port = 2121;
  ServerConfig ftps = ftp;
  ftps.protocol = "ftps";
  ftps.port = 2990;
  ftps.tls_mode = "explicit";
  ServerConfig sftp = ftp;
  sftp.protocol = "sftp";
  sftp.port = 2222;
  ServerConfig web = ftp;
  web.protocol = "web";
  web.port = 8443;
  c.servers = {ftp, ftps, sftp, web};
  UserConfig admin;
  admin.username = "admin";
  admin.home = ".";
  admin.permissions = {"read", "write", "delete", "list"};
  UserConfig guest;
  guest.username = "guest";
  guest.permissions = {"read", "list"};
  c.users = {admin, guest};
  return c;
}

base::Result<Config> Load(const std::string& path) {
  auto text = base::ReadFileLimited(path, kMaxFileBytes);
  if (!text.ok()) {
    // The opening error as it is; a read problem names the file.
    return text.status();
  }
  auto decoded = Decode(*text);
  if (!decoded.ok()) {
    return base::Error(kErrInvalidConfigFile, path + ": " + decoded.status().message());
  }
  Config c = std::move(decoded).value();
  if (base::Status s = c.Validate(); !s.ok()) {
    return base::Error(kErrInvalidConfigFile, path + ": " + s.message());
  }
  auto abs = base::AbsolutePath(path);
  if (!abs.ok()) return abs.status();
  c.dir = base::DirName(*abs);
  return c;
}

base::Status Config::Save(const std::string& path) {
  auto abs = base::AbsolutePath(path);
  if (!abs.ok()) return abs.status();
  base::AtomicWriteOptions options;
  // Owner and group stay (a group the service reads through, say), but the
  // file holds password hashes and secrets: other users lose access.
  options.kept_mode_bits = 07770;
  VZ_RETURN_IF_ERROR(base::WriteFileAtomic(*abs, Encode(*this), options));
  dir = base::DirName(*abs);
  return {};
}

base::Status Config::Create(const std::string& path) {
  auto abs = base::AbsolutePath(path);
  if (!abs.ok()) return abs.status();
  base::AtomicWriteOptions options;
  options.no_replace = true;
  VZ_RETURN_IF_ERROR(base::WriteFileAtomic(*abs, Encode(*this), options));
  dir = base::DirName(*abs);
  return {};
}

}  // namespace varuzozor::config
