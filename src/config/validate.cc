// Validation of a whole configuration: every broken rule is reported, one per
// line, in a fixed order so that operators and tests see stable output.
#include <arpa/inet.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>

#include "base/encoding.h"
#include "base/json.h"
#include "base/password.h"
#include "base/timefmt.h"
#include "config/authorized_key.h"
#include "config/config.h"

namespace varuzozor::config {

using base::Quote;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string TrimSpaces(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool Blank(std::string_view s) { return TrimSpaces(s).empty(); }

bool ParseIp(std::string_view text, std::array<unsigned char, 16>& addr, bool& v4) {
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    v4 = true;
    addr = {};
    return inet_pton(AF_INET, s.c_str(), addr.data()) == 1;
  }
  v4 = false;
  if (inet_pton(AF_INET6, s.c_str(), addr.data()) != 1) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, addr.begin())) {
    v4 = true;
    std::copy(addr.begin() + 12, addr.end(), addr.begin());
    std::fill(addr.begin() + 4, addr.end(), 0);
  }
  return true;
}

bool IsIp(std::string_view s) {
  std::array<unsigned char, 16> a;
  bool v4;
  return ParseIp(s, a, v4);
}

bool IsIpv4(std::string_view s) {
  std::array<unsigned char, 16> a;
  bool v4;
  return ParseIp(s, a, v4) && v4;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::array<unsigned char, 16> a;
  bool v4;
  if (!ParseIp(h, a, v4)) return false;
  if (v4) return a[0] == 127;
  static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(kLoop, kLoop + 16, a.begin());
}

// A DNS name as a browser puts it in Host: labels of letters, digits and
// hyphens (not at a label's ends), 1-63 characters each, 253 in all; one
// trailing dot allowed, and a last label of digits only refused.
bool IsHostName(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    // A last label of digits only reads as an IPv4 address to a browser.
    if (end == s.size() && label.find_first_not_of("0123456789") == std::string_view::npos) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool ValidTotpSecret(std::string_view s) {
  auto d = base::Base32Decode(s);
  return d.has_value() && d->size() >= 10;
}

struct ParsedUrl {
  bool ok = false;
  std::string scheme;  // lower case
  std::string host;
};

// The host of a URL as a client connects to it: the authority runs from "//"
// to the first "/", "?" or "#" (RFC 3986), less the user information and the
// port. The parser's own host is not used for this: it has taken the leading
// IPv4 address of "127.0.0.1.example.invalid" as the host and the rest as the
// path, while an HTTP client looks up the whole name.
std::string AuthorityHost(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return "";
  std::string_view authority = text.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    return std::string(close == std::string_view::npos ? authority
                                                       : authority.substr(0, close + 1));
  }
  return std::string(authority.substr(0, authority.rfind(':')));
}

ParsedUrl ParseUrl(std::string_view text) {
  ParsedUrl p;
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return p;
  p.ok = true;
  p.scheme = Lower(r->scheme());
  p.host = r->has_authority() ? AuthorityHost(text) : std::string(r->encoded_host());
  return p;
}

// RFC 5322 address syntax with an optional display name, as mail programs
// accept it: `Name <local@domain>`, `"Quoted" <a@b>` or `local@domain`.
bool IsAtext(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool DotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!IsAtext(s[i])) {
      return false;
    }
  }
  return true;
}

bool QuotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '\\') {
      if (++i + 1 >= s.size()) return false;
      continue;
    }
    if (c == '"' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool AddrSpec(std::string_view s) {
  auto at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (!DotAtom(local) && !QuotedString(local)) return false;
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    return domain.find_first_of("[]\\", 1) == domain.size() - 1;
  }
  return DotAtom(domain);
}

bool IsEmailAddress(std::string_view text) {
  std::string s = TrimSpaces(text);
  std::string_view v = s;
  if (v.empty()) return false;
  if (v.back() == '>') {
    auto lt = v.rfind('<');
    if (lt == std::string_view::npos) return false;
    std::string name = TrimSpaces(v.substr(0, lt));
    if (!name.empty() && !QuotedString(name)) {
      for (char c : name) {
        if (c != ' ' && c != '.' && !IsAtext(c)) return false;
      }
    }
    return AddrSpec(v.substr(lt + 1, v.size() - lt - 2));
  }
  return AddrSpec(v);
}

bool IsReservedDeviceName(std::string_view elem) {
  std::string base = Lower(elem.substr(0, elem.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static const char* kNames[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* n : kNames) {
    if (base == n) return true;
  }
  if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) &&
      ((base[3] >= '1' && base[3] <= '9') || base[3] == '0')) {
    return true;
  }
  return false;
}

class Checker {
 public:
  void Add(std::string msg) { msgs_.push_back(std::move(msg)); }
  base::Status Result() const {
    if (msgs_.empty()) return {};
    std::string all;
    for (std::size_t i = 0; i < msgs_.size(); ++i) {
      if (i > 0) all += "\n";
      all += msgs_[i];
    }
    return base::Error(all);
  }

 private:
  std::vector<std::string> msgs_;
};

// A bandwidth limit in KiB/s: 0 (none) or a positive number of sane size.
void CheckKibPerSecond(Checker& ck, const std::string& path, int64_t value) {
  if (value < 0) {
    ck.Add(path + ": must not be negative");
  } else if (value > (int64_t{1} << 32)) {
    ck.Add(path + ": too large; use 0 for no limit");
  }
}

std::string At(std::string_view prefix, std::size_t i) {
  return std::string(prefix) + "[" + std::to_string(i) + "]";
}

bool ValidPermission(std::string_view p) {
  return p == "read" || p == "write" || p == "delete" || p == "list";
}

// Storage quota keys of an account or of the security defaults.
void CheckQuota(Checker& ck, const std::string& where, int64_t bytes, int64_t files) {
  if (bytes < 0) ck.Add(where + ".quota_bytes: must not be negative");
  if (files < 0) ck.Add(where + ".quota_files: must not be negative");
  if (bytes > (int64_t{1} << 60)) ck.Add(where + ".quota_bytes: too large");
  if (files > (int64_t{1} << 40)) ck.Add(where + ".quota_files: too large");
}

// The mode and the etcd section of a cluster; the section is checked
// whenever it is there, so that switching the mode later finds it sound.
void CheckClusterMode(Checker& ck, const ClusterConfig& c) {
  const std::string mode = c.ModeOrDefault();
  if (mode != "failover" && mode != "active") {
    ck.Add("cluster.mode: " + Quote(c.mode) + " must be \"failover\" or \"active\"");
  }
  if (mode == "active") {
    if (!c.etcd || c.etcd->endpoints.empty()) {
      ck.Add("cluster.etcd.endpoints: required in mode \"active\"");
    }
    // The nodes can't share bans, sessions and settings yet: refusing the
    // mode keeps a node from serving alone while it looks like a member.
    ck.Add("cluster.mode: \"active\" is not supported by this version");
  }
  if (!c.etcd) return;
  const EtcdConfig& e = *c.etcd;
  constexpr std::size_t kMaxEndpoints = 16;
  if (e.endpoints.size() > kMaxEndpoints) {
    ck.Add("cluster.etcd.endpoints: at most " + std::to_string(kMaxEndpoints) + " are allowed");
  }
  for (std::size_t i = 0; i < e.endpoints.size() && i < kMaxEndpoints; ++i) {
    const std::string& text = e.endpoints[i];
    std::string p = At("cluster.etcd.endpoints", i);
    auto r = boost::urls::parse_uri(text);
    ParsedUrl u = ParseUrl(text);
    if (!r || !u.ok || (u.scheme != "http" && u.scheme != "https") || u.host.empty() ||
        r->has_userinfo() || r->has_query() || r->has_fragment() ||
        (r->encoded_path() != "" && r->encoded_path() != "/")) {
      ck.Add(p + ": " + Quote(text) + " must be an address such as https://etcd1.example.com:2379");
    } else if (u.scheme == "http" && !IsLoopbackHost(u.host)) {
      ck.Add(p +
             ": an etcd server on another computer needs https://, so that sign-ins and "
             "settings are not sent in clear");
    }
  }
  if (!e.prefix.empty()) {
    bool printable = std::all_of(e.prefix.begin(), e.prefix.end(), [](char ch) {
      return static_cast<unsigned char>(ch) > 0x20 && static_cast<unsigned char>(ch) < 0x7f;
    });
    if (!e.prefix.starts_with('/') || !e.prefix.ends_with('/') || e.prefix.size() < 2 ||
        e.prefix.size() > 128 || !printable) {
      ck.Add("cluster.etcd.prefix: " + Quote(e.prefix) +
             " must start and end with / and hold at most 128 visible characters");
    }
  }
  if (e.cert_file.empty() != e.key_file.empty()) {
    ck.Add("cluster.etcd: cert_file and key_file go together");
  }
  bool has_password = !e.password.empty() || e.has_password;
  if (e.username.empty() && has_password) ck.Add("cluster.etcd.username: required with password");
  if (!e.username.empty() && !has_password) ck.Add("cluster.etcd.password: required with username");
}

// Names of shared sections: each one of the table, none twice.
void CheckSectionNames(Checker& ck, const std::string& path,
                       const std::vector<std::string>& sections) {
  const auto& all = CentralSections();
  std::string names;
  for (const std::string& n : all) names += (names.empty() ? "" : ", ") + n;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::string& sec = sections[i];
    if (std::find(all.begin(), all.end(), sec) == all.end()) {
      ck.Add(path + ": " + Quote(sec) + " is not one of " + names);
    } else if (std::find(sections.begin(), sections.begin() + static_cast<long>(i), sec) !=
               sections.begin() + static_cast<long>(i)) {
      ck.Add(path + ": " + Quote(sec) + " is listed twice");
    }
  }
}

}  // namespace

bool IsLocalPath(std::string_view path) {
  if (path.empty()) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  if (path[0] == '/' || path[0] == '\\') return false;
  // A drive letter or an alternate data stream would lead elsewhere on the
  // Windows machines that share these folders.
  if (path.find(':') != std::string_view::npos) return false;
  std::string clean = CleanPath(path);
  if (clean == ".." || clean.starts_with("../")) return false;
  std::size_t i = 0;
  std::string_view p = path;
  while (i <= p.size()) {
    std::size_t j = p.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = p.size();
    if (IsReservedDeviceName(p.substr(i, j - i))) return false;
    i = j + 1;
  }
  return true;
}

base::Result<Network> ParseNetwork(std::string_view text) {
  std::string t = TrimSpaces(text);
  Network n;
  std::string addr = t;
  // A zone names an interface, not a network: drop it.
  if (auto pct = addr.find('%'); pct != std::string::npos && addr.find('/') == std::string::npos) {
    addr = addr.substr(0, pct);
  }
  if (ParseIp(addr, n.addr, n.v4)) {
    n.bits = n.v4 ? 32 : 128;
    return n;
  }
  auto slash = t.find('/');
  if (slash != std::string::npos && ParseIp(t.substr(0, slash), n.addr, n.v4)) {
    std::string len = t.substr(slash + 1);
    bool digits = !len.empty() && len.size() <= 3 &&
                  std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool mapped = n.v4 && t.substr(0, slash).find(':') != std::string::npos;
    int max = (n.v4 && !mapped) ? 32 : 128;
    if (digits && std::stoi(len) <= max && !(len.size() > 1 && len[0] == '0')) {
      int bits = std::stoi(len);
      if (mapped) {
        // ::ffff:a.b.c.d/104 and longer still describe IPv4 networks.
        if (bits < 96) goto bad;
        bits -= 96;
      }
      n.bits = bits;
      int width = n.v4 ? 4 : 16;
      for (int i = 0; i < width; ++i) {
        int keep = std::clamp(bits - i * 8, 0, 8);
        n.addr[static_cast<std::size_t>(i)] &= static_cast<unsigned char>(0xFF00 >> keep);
      }
      return n;
    }
  }
bad:
  return base::Error(Quote(t) + " is not an IP address or a network like 192.168.1.0/24");
}

bool Network::Contains(const Network& a) const {
  if (a.v4 != v4) return false;
  int full = bits / 8, rest = bits % 8;
  for (int i = 0; i < full; ++i) {
    if (addr[static_cast<std::size_t>(i)] != a.addr[static_cast<std::size_t>(i)]) return false;
  }
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF00 >> rest);
  return (addr[static_cast<std::size_t>(full)] & mask) ==
         (a.addr[static_cast<std::size_t>(full)] & mask);
}

std::string Network::String() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v4 ? AF_INET : AF_INET6, addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

std::string ValidTokenLabel(std::string_view label) {
  if (Blank(label)) return "give the token a label";
  std::size_t points = 0;
  for (std::size_t i = 0; i < label.size(); ++i) {
    unsigned char c = label[i];
    // Count lead bytes; a stray continuation byte counts as a character of its own.
    if ((c & 0xC0) != 0x80 || i == 0) ++points;
  }
  if (points > 64) return "the label must be at most 64 characters";
  for (unsigned char c : label) {
    if (c < 32 || c == 127) return "the label must not contain control characters";
  }
  return "";
}

bool ValidRole(std::string_view role) {
  return role == "administrator" || role == "operator" || role == "viewer";
}

base::Status Config::Validate() {
  Checker ck;

  // 1. Top level.
  if (root.empty()) ck.Add("root: required");
  if (auto dp = DataPath(); !dp.ok()) {
    ck.Add("data_dir: not set and no default available: " + dp.status().message());
  }
  if (servers.empty()) ck.Add("servers: at least one is required");

  // 2. Servers.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    ServerConfig& s = servers[i];
    std::string p = At("servers", i);
    s.protocol = Lower(s.protocol);
    if (s.protocol == "ftps" && s.tls_mode.empty()) s.tls_mode = "explicit";
    if (s.bind.empty()) s.bind = "0.0.0.0";
    if (s.protocol != "ftp" && s.protocol != "ftps" && s.protocol != "sftp" &&
        s.protocol != "web") {
      ck.Add(p + ".protocol: " + Quote(s.protocol) +
             " is not \"ftp\", \"ftps\", \"sftp\" or \"web\"");
    }
    if (s.protocol == "web") {
      if (s.cert_file.empty() != s.key_file.empty()) {
        ck.Add(p + ": cert_file and key_file must be set together");
      }
      if (!s.tls_mode.empty() && s.tls_mode != "tls") {
        ck.Add(p + ".tls_mode: " + Quote(s.tls_mode) + " is not \"tls\" (or unset)");
      }
      if (!s.passive_ports.empty()) ck.Add(p + ".passive_ports: only for FTP and FTPS");
    }
    if (s.protocol == "ftps") {
      if (s.tls_mode != "explicit" && s.tls_mode != "implicit") {
        ck.Add(p + ".tls_mode: " + Quote(s.tls_mode) + " is not \"explicit\" or \"implicit\"");
      }
      if (s.cert_file.empty() != s.key_file.empty()) {
        ck.Add(p + ": cert_file and key_file must be set together");
      }
    }
    if (!IsIp(s.bind)) ck.Add(p + ".bind: " + Quote(s.bind) + " is not an IP address");
    if (s.port < 1 || s.port > 65535) {
      ck.Add(p + ".port: " + std::to_string(s.port) + " is outside 1-65535");
    }
    if (s.idle_timeout_minutes < 0 || s.idle_timeout_minutes > 10080) {
      ck.Add(p + ".idle_timeout_minutes: " + std::to_string(s.idle_timeout_minutes) +
             " is outside 0-10080");
    }
    if (!s.public_host.empty() && !IsIpv4(s.public_host)) {
      ck.Add(p + ".public_host: " + Quote(s.public_host) + " is not an IPv4 address");
    }
    if (auto r = s.PassiveRange(); !r.ok()) ck.Add(p + "." + r.status().message());
    if (s.proxy_protocol && s.proxy_trusted.empty()) {
      ck.Add(p + ".proxy_trusted: required when proxy_protocol is on");
    }
    for (std::size_t j = 0; j < s.proxy_trusted.size(); ++j) {
      if (auto n = ParseNetwork(s.proxy_trusted[j]); !n.ok()) {
        ck.Add(At(p + ".proxy_trusted", j) + ": " + n.status().message());
      }
    }
    std::string addr = s.Addr();
    for (std::size_t j = 0; j < i; ++j) {
      if (servers[j].Addr() == addr) {
        ck.Add(p + ": " + addr + " is used by another server");
        break;
      }
    }
  }

  // 3. Administration page.
  if (admin) {
    AdminConfig& a = *admin;
    if (a.bind.empty()) a.bind = "127.0.0.1";
    if (!IsIp(a.bind)) ck.Add("admin.bind: " + Quote(a.bind) + " is not an IP address");
    if (a.port < 1 || a.port > 65535) {
      ck.Add("admin.port: " + std::to_string(a.port) + " is outside 1-65535");
    }
    if (a.password_hash.empty()) ck.Add("admin.password_hash: required");
    if (!a.totp_secret.empty() && !ValidTotpSecret(a.totp_secret)) {
      ck.Add("admin.totp_secret: not a valid secret");
    }
    if (a.users.size() > 50) ck.Add("admin.users: at most 50 are allowed");
    for (std::size_t i = 0; i < a.users.size(); ++i) {
      const AdminUser& u = a.users[i];
      std::string p = At("admin.users", i);
      bool name_ok = !Blank(u.username) && TrimSpaces(u.username) == u.username &&
                     u.username.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
      if (!name_ok) {
        ck.Add(p + ".username: required, without spaces at the ends");
      } else {
        for (std::size_t j = 0; j < i; ++j) {
          if (base::FoldCase(a.users[j].username) == base::FoldCase(u.username)) {
            ck.Add(p + ".username: " + Quote(u.username) + " is defined twice");
            break;
          }
        }
      }
      if (!base::IsBcryptHash(u.password_hash)) ck.Add(p + ".password_hash: not a bcrypt hash");
      if (!ValidRole(u.role)) {
        ck.Add(p + ".role: " + Quote(u.role) +
               " is not \"administrator\", \"operator\" or \"viewer\"");
      }
      if (!u.totp_secret.empty() && !ValidTotpSecret(u.totp_secret)) {
        ck.Add(p + ".totp_secret: not a valid secret");
      }
    }
    for (std::size_t i = 0; i < a.metrics_allow.size(); ++i) {
      if (auto n = ParseNetwork(a.metrics_allow[i]); !n.ok()) {
        ck.Add(At("admin.metrics_allow", i) + ": " + n.status().message());
      }
    }
    for (std::size_t i = 0; i < a.hosts.size(); ++i) {
      if (!IsIp(a.hosts[i]) && !IsHostName(a.hosts[i])) {
        ck.Add(At("admin.hosts", i) + ": " + Quote(a.hosts[i]) +
               " is not a host name or an IP address");
      }
    }
    std::string addr = a.Addr();
    for (const ServerConfig& s : servers) {
      if (s.Addr() == addr) {
        ck.Add("admin: " + addr + " is used by a server");
        break;
      }
    }
  }

  // 4. Connection guard.
  if (security) {
    const SecurityConfig& s = *security;
    for (const char* list : {"allow", "deny"}) {
      const auto& entries = std::string_view(list) == "allow" ? s.allow : s.deny;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (auto n = ParseNetwork(entries[i]); !n.ok()) {
          ck.Add("security." + std::string(list) + "[" + std::to_string(i) +
                 "]: " + n.status().message());
        }
      }
    }
    const std::pair<const char*, int64_t> counts[] = {
        {"max_connections", s.max_connections},
        {"max_connections_per_ip", s.max_connections_per_ip},
        {"max_login_failures", s.max_login_failures},
        {"ban_minutes", s.ban_minutes},
        {"max_upload_mb", s.max_upload_mb}};
    for (const auto& [key, value] : counts) {
      if (value < 0) ck.Add("security." + std::string(key) + ": must not be negative");
    }
    if (s.max_login_failures > 0 && s.ban_minutes == 0) {
      ck.Add("security.ban_minutes: required when max_login_failures is set");
    }
    if (s.max_upload_mb > (int64_t{1} << 40)) ck.Add("security.max_upload_mb: too large");
    const BanEscalation& e = s.ban_escalation;
    const std::pair<const char*, int64_t> esc[] = {{"ban_multiplier", e.multiplier},
                                                  {"ban_max_minutes", e.max_minutes},
                                                  {"ban_memory_hours", e.memory_hours}};
    for (const auto& [key, value] : esc) {
      if (value < 0) {
        ck.Add("security.ban_escalation." + std::string(key) + ": must not be negative");
      }
    }
    if (e.multiplier > 1000) ck.Add("security.ban_escalation.ban_multiplier: too large");

    CheckQuota(ck, "security", s.quota_bytes, s.quota_files);
    if (!s.upload_mode.empty() && s.upload_mode != "direct" && s.upload_mode != "atomic") {
      ck.Add("security.upload_mode: " + Quote(s.upload_mode) +
             " is not \"direct\" or \"atomic\"");
    }

    if (e.max_minutes > 1048576) ck.Add("security.ban_escalation.ban_max_minutes: too large");
    if (e.memory_hours > 87600) ck.Add("security.ban_escalation.ban_memory_hours: too large");
    if (e.multiplier >= 2) {
      if (e.max_minutes == 0) {
        ck.Add(
            "security.ban_escalation.ban_max_minutes: required when ban_multiplier is above 1");
      } else if (e.max_minutes < s.ban_minutes) {
        ck.Add("security.ban_escalation.ban_max_minutes: must not be below ban_minutes");
      }
      if (e.memory_hours == 0) {
        ck.Add(
            "security.ban_escalation.ban_memory_hours: required when ban_multiplier is above 1");
      }
    }
    // Bandwidth limits.
    CheckKibPerSecond(ck, "security.upload_limit_kib_s", s.upload_limit_kib_s);
    CheckKibPerSecond(ck, "security.download_limit_kib_s", s.download_limit_kib_s);
    CheckKibPerSecond(ck, "security.total_upload_limit_kib_s", s.total_upload_limit_kib_s);
    CheckKibPerSecond(ck, "security.total_download_limit_kib_s", s.total_download_limit_kib_s);
  }

  // 5. Event files.
  if (log) {
    if (log->retention_days < 0) ck.Add("log.retention_days: must not be negative");
    if (log->retention_days > 36500) {
      ck.Add("log.retention_days: too large; use 0 to keep events whatever their age");
    }
    if (log->max_mb < 0) ck.Add("log.max_mb: must not be negative");
    if (log->max_mb > (int64_t{1} << 40)) ck.Add("log.max_mb: too large; use 0 for no limit");
  }

  // 6. Webhooks.
  if (hooks.size() > 20) ck.Add("hooks: at most 20 are allowed");
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    const HookConfig& h = hooks[i];
    std::string p = At("hooks", i);
    ParsedUrl u = ParseUrl(h.url);
    if (!u.ok) {
      ck.Add(p + ".url: " + Quote(h.url) + " is not a valid address");
    } else if (u.scheme != "http" && u.scheme != "https") {
      ck.Add(p + ".url: " + Quote(h.url) + " must start with http:// or https://");
    } else if (u.host.empty()) {
      ck.Add(p + ".url: " + Quote(h.url) + " has no host");
    } else {
      for (std::size_t j = 0; j < i; ++j) {
        if (hooks[j].url == h.url) {
          ck.Add(p + ".url: " + Quote(h.url) + " is used by another webhook");
          break;
        }
      }
    }
    for (std::size_t j = 0; j < h.events.size(); ++j) {
      if (Blank(h.events[j])) ck.Add(p + ".events[" + std::to_string(j) + "]: must not be empty");
    }
  }

  // 7. Central configuration.
  if (central && !central->disabled) {
    const CentralConfig& c = *central;
    ParsedUrl u = ParseUrl(c.url);
    if (!u.ok || (u.scheme != "http" && u.scheme != "https") || u.host.empty()) {
      ck.Add("central.url: " + Quote(c.url) +
             " must be an address such as https://central.example.com:8480");
    } else if (u.scheme == "http" && !IsLoopbackHost(u.host)) {
      ck.Add(
          "central.url: a server on another computer needs https://, so that the token and the "
          "settings are not sent in clear");
    }
    if (c.token.empty() && !c.has_token) ck.Add("central.token: required");
    if (!c.cert_sha256.empty()) {
      std::string hex = c.cert_sha256;
      hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
      auto bytes = base::HexDecode(hex);
      if (!bytes || bytes->size() != 32) {
        ck.Add(
            "central.cert_sha256: must be the SHA-256 of the certificate, 64 hexadecimal digits");
      }
    }
    if (c.interval_minutes < 0 || c.interval_minutes > 1440) {
      ck.Add("central.interval_minutes: " + std::to_string(c.interval_minutes) +
             " is not between 1 and 1440");
    }
    CheckSectionNames(ck, "central.sections", c.sections);
  }
  // What is served to others does not depend on pulling being on.
  if (central) CheckSectionNames(ck, "central.serve_sections", central->serve_sections);

  // 8. Cluster (also when disabled).
  if (cluster && cluster->ttl_seconds != 0 &&
      (cluster->ttl_seconds < 3 || cluster->ttl_seconds > 300)) {
    ck.Add("cluster.ttl_seconds: " + std::to_string(cluster->ttl_seconds) +
           " is not between 3 and 300");
  }
  if (cluster) CheckClusterMode(ck, *cluster);

  // 9. Directory sign-in.
  if (ldap && !ldap->disabled) {
    const LDAPConfig& l = *ldap;
    ParsedUrl u = ParseUrl(l.url);
    if (!u.ok || (u.scheme != "ldap" && u.scheme != "ldaps") || u.host.empty()) {
      ck.Add("ldap.url: " + Quote(l.url) + " must be ldap://host or ldaps://host");
    } else if (u.scheme == "ldap" && !l.start_tls && !IsLoopbackHost(u.host)) {
      ck.Add(
          "ldap.url: a directory on another computer needs ldaps:// or start_tls, so that "
          "passwords are not sent in clear");
    }
    if (Blank(l.base_dn)) ck.Add("ldap.base_dn: required");
    if (!l.bind_dn.empty() && l.bind_password.empty() && !l.has_bind_password) {
      ck.Add("ldap.bind_password: required with bind_dn");
    }
    std::string f = l.FilterOrDefault();
    if (!f.starts_with("(") || !f.ends_with(")") || f.find("{username}") == std::string::npos) {
      ck.Add("ldap.user_filter: must be a filter in parentheses that contains {username}");
    }
    if (l.groups.empty()) {
      ck.Add("ldap.groups: at least one group is required: people in no group cannot sign in");
    }
    if (l.groups.size() > 50) ck.Add("ldap.groups: at most 50 are allowed");
    for (std::size_t i = 0; i < l.groups.size(); ++i) {
      const LDAPGroup& g = l.groups[i];
      std::string p = At("ldap.groups", i);
      if (Blank(g.dn)) ck.Add(p + ".dn: required");
      std::string home = g.HomeFor("user");
      std::replace(home.begin(), home.end(), '\\', '/');
      if (home != "." && !IsLocalPath(home)) {
        ck.Add(p + ".home: " + Quote(g.home) + " must be a folder below root");
      }
      if (g.permissions.empty()) ck.Add(p + ".permissions: at least one is required");
      for (const std::string& perm : g.permissions) {
        if (!ValidPermission(perm)) {
          ck.Add(p + ".permissions: " + Quote(perm) +
                 " is not \"read\", \"write\", \"delete\" or \"list\"");
        }
      }
    }
  }

  // 10. E-mail notices.
  if (email && !email->disabled) {
    const EmailConfig& e = *email;
    if (Blank(e.host) || e.host.find_first_of(" /\t\r\n") != std::string::npos) {
      ck.Add("email.host: required, a name or address without spaces");
    }
    if (e.port < 0 || e.port > 65535) ck.Add("email.port: must be within 1-65535");
    if (!e.security.empty() && e.security != "starttls" && e.security != "tls" &&
        e.security != "none") {
      ck.Add("email.security: " + Quote(e.security) +
             " is not \"starttls\", \"tls\" or \"none\"");
    }
    if (!IsEmailAddress(e.from)) ck.Add("email.from: " + Quote(e.from) + " is not an email address");
    if (e.to.empty()) ck.Add("email.to: at least one address is required");
    if (e.to.size() > 20) ck.Add("email.to: at most 20 addresses are allowed");
    for (std::size_t i = 0; i < e.to.size(); ++i) {
      if (!IsEmailAddress(e.to[i])) {
        ck.Add("email.to[" + std::to_string(i) + "]: " + Quote(e.to[i]) +
               " is not an email address");
      }
    }
    for (std::size_t i = 0; i < e.events.size(); ++i) {
      if (Blank(e.events[i])) ck.Add("email.events[" + std::to_string(i) + "]: must not be empty");
    }
    if (e.username.find_first_of("\r\n") != std::string::npos ||
        e.password.find_first_of("\r\n") != std::string::npos) {
      ck.Add("email.username and email.password must not contain line breaks");
    }
  }

  // 11. Event commands.
  if (commands.size() > 20) ck.Add("commands: at most 20 are allowed");
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const CommandConfig& c = commands[i];
    std::string p = At("commands", i);
    if (Blank(c.name)) {
      ck.Add(p + ".name: must not be empty");
    } else {
      for (std::size_t j = 0; j < i; ++j) {
        if (commands[j].name == c.name) {
          ck.Add(p + ".name: " + Quote(c.name) + " is used by another command");
          break;
        }
      }
    }
    if (c.path.empty()) {
      ck.Add(p + ".path: must not be empty");
    } else if (c.path.find('\0') != std::string::npos) {
      ck.Add(p + ".path: must not contain a NUL character");
    } else if (c.path[0] != '/') {
      ck.Add(p + ".path: " + Quote(c.path) + " must be an absolute path");
    }
    if (c.events.empty()) ck.Add(p + ".events: at least one event is needed");
    for (std::size_t j = 0; j < c.events.size(); ++j) {
      if (Blank(c.events[j])) ck.Add(p + ".events[" + std::to_string(j) + "]: must not be empty");
    }
    if (c.args.size() > 32) ck.Add(p + ".args: at most 32 are allowed");
    for (std::size_t j = 0; j < c.args.size(); ++j) {
      if (c.args[j].find('\0') != std::string::npos) {
        ck.Add(p + ".args[" + std::to_string(j) + "]: must not contain a NUL character");
      }
    }
    if (c.timeout_seconds < 0 || c.timeout_seconds > 300) {
      ck.Add(p + ".timeout_seconds: must be between 0 and 300");
    }
  }

  // Upload scan.
  if (scan) {
    const ScanConfig& sc = *scan;
    if (sc.clamd.empty() == sc.command.empty()) {
      ck.Add("scan: exactly one of clamd and command is needed");
    }
    if (!sc.clamd.empty()) {
      const bool unix_ok = sc.clamd.starts_with("unix:/") && sc.clamd.find('\0') == std::string::npos;
      bool tcp_ok = false;
      if (sc.clamd.starts_with("tcp:")) {
        std::string_view hp = std::string_view(sc.clamd).substr(4);
        auto colon = hp.rfind(':');
        if (colon != std::string_view::npos && colon > 0) {
          std::string port(hp.substr(colon + 1));
          tcp_ok = !port.empty() && port.size() <= 5 &&
                   port.find_first_not_of("0123456789") == std::string::npos &&
                   std::stoi(port) >= 1 && std::stoi(port) <= 65535;
        }
      }
      if (!unix_ok && !tcp_ok) {
        ck.Add("scan.clamd: " + Quote(sc.clamd) +
               " is not \"unix:/path\" or \"tcp:host:port\"");
      }
    }
    if (!sc.command.empty()) {
      if (sc.command[0].empty() || sc.command[0][0] != '/') {
        ck.Add("scan.command[0]: " + Quote(sc.command[0]) + " must be an absolute path");
      }
      if (sc.command.size() > 33) ck.Add("scan.command: at most 32 arguments are allowed");
      for (std::size_t j = 0; j < sc.command.size(); ++j) {
        if (sc.command[j].find('\0') != std::string::npos) {
          ck.Add("scan.command[" + std::to_string(j) + "]: must not contain a NUL character");
        }
      }
    }
    if (sc.timeout_seconds < 0 || sc.timeout_seconds > 3600) {
      ck.Add("scan.timeout_seconds: must be between 0 and 3600");
    }
    if (sc.max_mb < 0) ck.Add("scan.max_mb: must not be negative");
    if (sc.max_mb > (int64_t{1} << 40)) ck.Add("scan.max_mb: too large");
    if (!sc.on_error.empty() && sc.on_error != "reject" && sc.on_error != "publish") {
      ck.Add("scan.on_error: " + Quote(sc.on_error) + " is not \"reject\" or \"publish\"");
    }
    if (SecurityOrDefault().upload_mode != "atomic") {
      ck.Add("scan: needs security.upload_mode \"atomic\"");
    }
  }

  // 12. API tokens.
  if (tokens.size() > 20) ck.Add("api_tokens: at most 20 are allowed");
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const TokenConfig& t = tokens[i];
    std::string p = At("api_tokens", i);
    if (t.id.empty()) {
      ck.Add(p + ".id: required");
    } else {
      for (std::size_t j = 0; j < i; ++j) {
        if (tokens[j].id == t.id) {
          ck.Add(p + ".id: " + Quote(t.id) + " is used by another token");
          break;
        }
      }
    }
    if (t.hash.empty()) ck.Add(p + ".hash: required");
    if (std::string why = ValidTokenLabel(t.label); !why.empty()) ck.Add(p + ".label: " + why);
    if (t.scope != "read" && t.scope != "full" && t.scope != "central") {
      ck.Add(p + ".scope: " + Quote(t.scope) + " is not \"read\", \"full\" or \"central\"");
    }
  }

  // 13. File-transfer accounts.
  for (std::size_t i = 0; i < users.size(); ++i) {
    const UserConfig& u = users[i];
    std::string p = At("users", i);
    if (u.username.empty()) {
      ck.Add(p + ".username: required");
    } else if (u.username == "." || u.username == ".." ||
               u.username.find_first_of(std::string_view(":/\0", 3)) != std::string::npos) {
      ck.Add(p + ".username: " + Quote(u.username) +
             " must not be \".\" or \"..\" or contain ':' or '/'");
    } else {
      for (std::size_t j = 0; j < i; ++j) {
        if (users[j].username == u.username) {
          ck.Add(p + ".username: " + Quote(u.username) + " is defined twice");
          break;
        }
      }
    }
    bool pw = !u.password.empty(), hash = !u.password_hash.empty();
    if (pw == hash && !(!pw && !u.public_keys.empty())) {
      ck.Add(p +
             ": set exactly one of password and password_hash (or only public_keys, for an "
             "SFTP-only account)");
    }
    std::vector<std::string> blobs;
    for (std::size_t j = 0; j < u.public_keys.size(); ++j) {
      auto blob = AuthorizedKeyBlob(u.public_keys[j]);
      if (!blob) {
        ck.Add(p + ".public_keys[" + std::to_string(j) +
               "]: not a public key in authorized_keys format");
        continue;
      }
      if (std::find(blobs.begin(), blobs.end(), *blob) != blobs.end()) {
        ck.Add(p + ".public_keys[" + std::to_string(j) + "]: the same key is listed twice");
      }
      blobs.push_back(*blob);
    }
    std::string home = u.HomeDir();
    if (home != "." && !IsLocalPath(home)) {
      ck.Add(p + ".home: " + Quote(u.home) + " must be a folder below root");
    }
    for (const std::string& perm : u.permissions) {
      if (!ValidPermission(perm)) {
        ck.Add(p + ".permissions: " + Quote(perm) +
               " is not \"read\", \"write\", \"delete\" or \"list\"");
      }
    }

    CheckQuota(ck, p, u.quota_bytes, u.quota_files);
    // Bandwidth limits.
    CheckKibPerSecond(ck, p + ".upload_limit_kib_s", u.upload_limit_kib_s);
    CheckKibPerSecond(ck, p + ".download_limit_kib_s", u.download_limit_kib_s);
    // Times are kept in nanoseconds, which end in 2262: a later year is named
    // as such rather than as a time that doesn't parse.
    const bool late_year = u.expires.size() >= 4 &&
                           std::all_of(u.expires.begin(), u.expires.begin() + 4,
                                       [](char c) { return c >= '0' && c <= '9'; }) &&
                           u.expires.compare(0, 4, "2200") >= 0;
    if (late_year) {
      ck.Add(p + ".expires: must be before the year 2200; leave it out for no expiry");
    } else if (!u.expires.empty() && !base::ParseRFC3339(u.expires).ok()) {
      ck.Add(p + ".expires: " + Quote(u.expires) +
             " is not a time such as \"2027-03-01T00:00:00Z\" (RFC 3339, with its UTC offset)");
    }
  }

  return ck.Result();
}

}  // namespace varuzozor::config
