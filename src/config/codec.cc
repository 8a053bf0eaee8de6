// Strict decoding and ordered encoding of the configuration file.
//
// Every record is described once by a table of its keys (in file order, with
// the omit-when-empty mark); decoding and encoding both walk that table, so
// the two can't drift apart.
#include <boost/json.hpp>
#include <limits>

#include "base/encoding.h"
#include "base/json.h"
#include "config/config.h"

namespace varuzozor::config {
namespace {

namespace json = boost::json;
using base::Error;
using base::Status;

constexpr std::size_t kMaxFileBytes = 16 << 20;
constexpr std::size_t kMaxDepth = 32;

std::string Join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

std::string KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "a list";
    case json::kind::object: return "an object";
  }
  return "a value";
}

Status Mismatch(const std::string& path, std::string_view want, const json::value& v) {
  return Error(path + ": want " + std::string(want) + ", got " + KindName(v));
}

template <typename R>
struct FieldDef {
  std::string_view key;
  bool omit_empty;
  Status (*decode)(const json::value&, R&, const std::string&);
  void (*encode)(const R&, json::object&, bool, std::string_view);
};

template <typename R>
const std::vector<FieldDef<R>>& Fields();

template <typename R>
concept Record = requires { Fields<R>(); };

// A JSON null leaves a value as it is, as for an absent key.
Status DecodeInto(const json::value& v, std::string& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Mismatch(path, "a string", v);
  out = std::string(v.get_string());
  return {};
}

Status DecodeInto(const json::value& v, int64_t& out, const std::string& path) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  if (v.is_uint64()) {
    return Error(path + ": " + std::to_string(v.get_uint64()) + " is out of range");
  }
  if (v.is_double()) return Error(path + ": want a whole number in range");
  return Mismatch(path, "a number", v);
}

Status DecodeInto(const json::value& v, bool& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return Mismatch(path, "true or false", v);
  out = v.get_bool();
  return {};
}

Status DecodeInto(const json::value& v, base::Timestamp& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Mismatch(path, "a time", v);
  auto t = base::ParseRFC3339(v.get_string());
  if (!t.ok()) return base::Wrap(t.status(), path);
  out = *t;
  return {};
}

template <Record R>
Status DecodeInto(const json::value& v, R& out, const std::string& path);

template <typename T>
Status DecodeInto(const json::value& v, std::vector<T>& out, const std::string& path) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return Mismatch(path, "a list", v);
  const json::array& a = v.get_array();
  out.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    VZ_RETURN_IF_ERROR(DecodeInto(a[i], out[i], path + "[" + std::to_string(i) + "]"));
  }
  return {};
}

template <typename T>
Status DecodeInto(const json::value& v, std::optional<T>& out, const std::string& path) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  out.emplace();
  return DecodeInto(v, *out, path);
}

template <Record R>
Status DecodeInto(const json::value& v, R& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Mismatch(path.empty() ? "configuration" : path, "an object", v);
  const auto& fields = Fields<R>();
  std::vector<bool> seen(fields.size());
  for (const auto& kv : v.get_object()) {
    std::string_view key = kv.key();
    std::size_t match = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) {
        match = i;
        break;
      }
    }
    if (match == fields.size()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (base::EqualFoldAscii(fields[i].key, key)) {
          match = i;
          break;
        }
      }
    }
    std::string where = path.empty() ? base::Quote(key) : path + ": " + base::Quote(key);
    if (match == fields.size()) return Error("unknown key " + where);
    if (seen[match]) return Error("key " + where + " is given twice");
    seen[match] = true;
    VZ_RETURN_IF_ERROR(fields[match].decode(kv.value(), out, Join(path, fields[match].key)));
  }
  return {};
}

// Records and times are never left out.
template <typename T>
bool IsEmpty(const T&) {
  return false;
}
bool IsEmpty(const std::string& s) { return s.empty(); }
bool IsEmpty(int64_t i) { return i == 0; }
bool IsEmpty(bool b) { return !b; }
template <typename T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <typename T>
bool IsEmpty(const std::optional<T>& o) {
  return !o.has_value();
}

json::value EncodeValue(const std::string& s) { return json::string(s); }
json::value EncodeValue(int64_t i) { return json::value(i); }
json::value EncodeValue(bool b) { return json::value(b); }
json::value EncodeValue(const base::Timestamp& t) {
  return json::string(base::FormatRFC3339Nano(t));
}
template <Record R>
json::value EncodeValue(const R& r);
template <typename T>
json::value EncodeValue(const std::vector<T>& v) {
  json::array a;
  a.reserve(v.size());
  for (const T& e : v) a.push_back(EncodeValue(e));
  return a;
}
template <typename T>
json::value EncodeValue(const std::optional<T>& o) {
  if (!o) return nullptr;
  return EncodeValue(*o);
}
template <Record R>
json::value EncodeValue(const R& r) {
  json::object o;
  for (const auto& f : Fields<R>()) f.encode(r, o, f.omit_empty, f.key);
  return o;
}

#define VZ_FIELD(R, member, key, omit)                                          \
  FieldDef<R> {                                                                 \
    key, omit,                                                                  \
        [](const json::value& v, R& r, const std::string& p) -> Status {        \
          return DecodeInto(v, r.member, p);                                    \
        },                                                                      \
        [](const R& r, json::object& o, bool om, std::string_view k) {          \
          if (om && IsEmpty(r.member)) return;                                  \
          o.emplace(k, EncodeValue(r.member));                                  \
        }                                                                       \
  }

template <>
const std::vector<FieldDef<ServerConfig>>& Fields() {
  using R = ServerConfig;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, protocol, "protocol", false),
      VZ_FIELD(R, bind, "bind", false),
      VZ_FIELD(R, port, "port", false),
      VZ_FIELD(R, disabled, "disabled", true),
      VZ_FIELD(R, idle_timeout_minutes, "idle_timeout_minutes", true),
      VZ_FIELD(R, passive_ports, "passive_ports", true),
      VZ_FIELD(R, public_host, "public_host", true),
      VZ_FIELD(R, tls_mode, "tls_mode", true),
      VZ_FIELD(R, cert_file, "cert_file", true),
      VZ_FIELD(R, key_file, "key_file", true),
      VZ_FIELD(R, host_key_file, "host_key_file", true),
      VZ_FIELD(R, proxy_protocol, "proxy_protocol", true),
      VZ_FIELD(R, proxy_trusted, "proxy_trusted", true),
  };
  return f;
}

template <>
const std::vector<FieldDef<UserConfig>>& Fields() {
  using R = UserConfig;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, username, "username", false),
      VZ_FIELD(R, password, "password", true),
      VZ_FIELD(R, password_hash, "password_hash", true),
      VZ_FIELD(R, public_keys, "public_keys", true),
      VZ_FIELD(R, home, "home", true),
      VZ_FIELD(R, permissions, "permissions", false),

      VZ_FIELD(R, quota_bytes, "quota_bytes", true),
      VZ_FIELD(R, quota_files, "quota_files", true),
      // Bandwidth limits.
      VZ_FIELD(R, upload_limit_kib_s, "upload_limit_kib_s", true),
      VZ_FIELD(R, download_limit_kib_s, "download_limit_kib_s", true),
      VZ_FIELD(R, disabled, "disabled", true),
      VZ_FIELD(R, expires, "expires", true),
  };
  return f;
}

template <>
const std::vector<FieldDef<AdminUser>>& Fields() {
  using R = AdminUser;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, username, "username", false),
      VZ_FIELD(R, password_hash, "password_hash", false),
      VZ_FIELD(R, role, "role", false),
      VZ_FIELD(R, totp_secret, "totp_secret", true),
      VZ_FIELD(R, recovery_codes, "recovery_codes", true),
  };
  return f;
}

template <>
const std::vector<FieldDef<AdminConfig>>& Fields() {
  using R = AdminConfig;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, bind, "bind", false),
      VZ_FIELD(R, port, "port", false),
      VZ_FIELD(R, password_hash, "password_hash", false),
      VZ_FIELD(R, totp_secret, "totp_secret", true),
      VZ_FIELD(R, recovery_codes, "recovery_codes", true),
      VZ_FIELD(R, users, "users", true),
      VZ_FIELD(R, metrics_allow, "metrics_allow", true),
      VZ_FIELD(R, hosts, "hosts", true),
  };
  return f;
}

template <>
const std::vector<FieldDef<BanEscalation>>& Fields() {
  using R = BanEscalation;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, multiplier, "ban_multiplier", false),
      VZ_FIELD(R, max_minutes, "ban_max_minutes", false),
      VZ_FIELD(R, memory_hours, "ban_memory_hours", false),
  };
  return f;
}

template <>
const std::vector<FieldDef<SecurityConfig>>& Fields() {
  using R = SecurityConfig;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, allow, "allow", true),
      VZ_FIELD(R, deny, "deny", true),
      VZ_FIELD(R, max_connections, "max_connections", false),
      VZ_FIELD(R, max_connections_per_ip, "max_connections_per_ip", false),
      VZ_FIELD(R, max_login_failures, "max_login_failures", false),
      VZ_FIELD(R, ban_minutes, "ban_minutes", false),
      VZ_FIELD(R, max_upload_mb, "max_upload_mb", false),
      VZ_FIELD(R, ban_escalation, "ban_escalation", false),

      VZ_FIELD(R, quota_bytes, "quota_bytes", true),
      VZ_FIELD(R, quota_files, "quota_files", true),
      // Bandwidth limits.
      VZ_FIELD(R, upload_limit_kib_s, "upload_limit_kib_s", true),
      VZ_FIELD(R, download_limit_kib_s, "download_limit_kib_s", true),
      VZ_FIELD(R, total_upload_limit_kib_s, "total_upload_limit_kib_s", true),
      VZ_FIELD(R, total_download_limit_kib_s, "total_download_limit_kib_s", true),
      VZ_FIELD(R, upload_mode, "upload_mode", true),
  };
  return f;
}

template <>
const std::vector<FieldDef<LogConfig>>& Fields() {
  using R = LogConfig;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, save, "save", false),
      VZ_FIELD(R, retention_days, "retention_days", false),
      VZ_FIELD(R, max_mb, "max_mb", false),
  };
  return f;
}

template <>
const std::vector<FieldDef<HookConfig>>& Fields() {
  using R = HookConfig;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, url, "url", false),
      VZ_FIELD(R, events, "events", true),
      VZ_FIELD(R, secret, "secret", true),
      VZ_FIELD(R, disabled, "disabled", true),
      VZ_FIELD(R, has_secret, "has_secret", true),
      VZ_FIELD(R, secret_of, "secret_of", true),
  };
  return f;
}

template <>
const std::vector<FieldDef<CommandConfig>>& Fields() {
  using R = CommandConfig;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, name, "name", false),
      VZ_FIELD(R, events, "events", false),
      VZ_FIELD(R, path, "path", false),
      VZ_FIELD(R, args, "args", true),
      VZ_FIELD(R, timeout_seconds, "timeout_seconds", true),
      VZ_FIELD(R, stdin_event, "stdin", true),
      VZ_FIELD(R, disabled, "disabled", true),
  };
  return f;
}

template <>
const std::vector<FieldDef<EmailConfig>>& Fields() {
  using R = EmailConfig;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, host, "host", false),
      VZ_FIELD(R, port, "port", true),
      VZ_FIELD(R, security, "security", true),
      VZ_FIELD(R, username, "username", true),
      VZ_FIELD(R, password, "password", true),
      VZ_FIELD(R, has_password, "has_password", true),
      VZ_FIELD(R, from, "from", false),
      VZ_FIELD(R, to, "to", false),
      VZ_FIELD(R, events, "events", true),
      VZ_FIELD(R, disabled, "disabled", true),
  };
  return f;
}

template <>
const std::vector<FieldDef<LDAPGroup>>& Fields() {
  using R = LDAPGroup;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, dn, "dn", false),
      VZ_FIELD(R, home, "home", true),
      VZ_FIELD(R, permissions, "permissions", false),
  };
  return f;
}

template <>
const std::vector<FieldDef<LDAPConfig>>& Fields() {
  using R = LDAPConfig;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, url, "url", false),
      VZ_FIELD(R, start_tls, "start_tls", true),
      VZ_FIELD(R, ca_file, "ca_file", true),
      VZ_FIELD(R, bind_dn, "bind_dn", true),
      VZ_FIELD(R, bind_password, "bind_password", true),
      VZ_FIELD(R, has_bind_password, "has_bind_password", true),
      VZ_FIELD(R, base_dn, "base_dn", false),
      VZ_FIELD(R, user_filter, "user_filter", true),
      VZ_FIELD(R, nested_groups, "nested_groups", true),
      VZ_FIELD(R, groups, "groups", false),
      VZ_FIELD(R, disabled, "disabled", true),
  };
  return f;
}

template <>
const std::vector<FieldDef<CentralConfig>>& Fields() {
  using R = CentralConfig;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, url, "url", false),
      VZ_FIELD(R, token, "token", true),
      VZ_FIELD(R, has_token, "has_token", true),
      VZ_FIELD(R, cert_sha256, "cert_sha256", true),
      VZ_FIELD(R, ca_file, "ca_file", true),
      VZ_FIELD(R, interval_minutes, "interval_minutes", true),
      VZ_FIELD(R, sections, "sections", true),
      VZ_FIELD(R, serve_sections, "serve_sections", true),
      VZ_FIELD(R, disabled, "disabled", true),
  };
  return f;
}

template <>
const std::vector<FieldDef<EtcdConfig>>& Fields() {
  using R = EtcdConfig;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, endpoints, "endpoints", false),
      VZ_FIELD(R, prefix, "prefix", true),
      VZ_FIELD(R, ca_file, "ca_file", true),
      VZ_FIELD(R, cert_file, "cert_file", true),
      VZ_FIELD(R, key_file, "key_file", true),
      VZ_FIELD(R, username, "username", true),
      VZ_FIELD(R, password, "password", true),
      VZ_FIELD(R, has_password, "has_password", true),
  };
  return f;
}

template <>
const std::vector<FieldDef<ClusterConfig>>& Fields() {
  using R = ClusterConfig;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, ttl_seconds, "ttl_seconds", true),
      VZ_FIELD(R, mode, "mode", true),
      VZ_FIELD(R, etcd, "etcd", true),
      VZ_FIELD(R, disabled, "disabled", true),
  };
  return f;
}

template <>
const std::vector<FieldDef<TokenConfig>>& Fields() {
  using R = TokenConfig;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, id, "id", false),
      VZ_FIELD(R, label, "label", false),
      VZ_FIELD(R, hash, "hash", false),
      VZ_FIELD(R, scope, "scope", false),
      VZ_FIELD(R, created, "created", false),
      VZ_FIELD(R, last_used, "last_used", true),
  };
  return f;
}

template <>
const std::vector<FieldDef<ScanConfig>>& Fields() {
  using R = ScanConfig;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, clamd, "clamd", true),
      VZ_FIELD(R, command, "command", true),
      VZ_FIELD(R, timeout_seconds, "timeout_seconds", true),
      VZ_FIELD(R, max_mb, "max_mb", true),
      VZ_FIELD(R, refuse_unscanned, "refuse_unscanned", true),
      VZ_FIELD(R, on_error, "on_error", true),
      VZ_FIELD(R, quarantine, "quarantine", true),
  };
  return f;
}

template <>
const std::vector<FieldDef<Config>>& Fields() {
  using R = Config;
  static const std::vector<FieldDef<R>> f = {
      VZ_FIELD(R, root, "root", false),
      VZ_FIELD(R, data_dir, "data_dir", true),
      VZ_FIELD(R, servers, "servers", false),
      VZ_FIELD(R, users, "users", false),
      VZ_FIELD(R, admin, "admin", true),
      VZ_FIELD(R, security, "security", true),
      VZ_FIELD(R, log, "log", true),
      VZ_FIELD(R, hooks, "hooks", true),
      VZ_FIELD(R, email, "email", true),
      VZ_FIELD(R, ldap, "ldap", true),
      VZ_FIELD(R, central, "central", true),
      VZ_FIELD(R, cluster, "cluster", true),
      VZ_FIELD(R, commands, "commands", true),
      VZ_FIELD(R, tokens, "api_tokens", true),
      VZ_FIELD(R, scan, "scan", true),
  };
  return f;
}

#undef VZ_FIELD

}  // namespace

base::Result<Config> Decode(std::string_view text) {
  if (!base::ValidUtf8(text)) return Error("not UTF-8 text");
  // Some editors put one there; JSON has none, and "syntax error at line 1,
  // column 1" would leave the operator looking at an invisible character.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Error("the file starts with a byte-order mark (U+FEFF); save it as UTF-8 without one");
  }
  auto parsed = base::ParseJson(text, base::JsonLimits{kMaxFileBytes, kMaxDepth});
  if (!parsed.ok()) return parsed.status();
  if (!parsed->is_object()) return Error("want a JSON object, got " + KindName(*parsed));
  Config c;
  VZ_RETURN_IF_ERROR(DecodeInto(*parsed, c, ""));
  return c;
}

std::string Encode(const Config& config) {
  std::string out = base::ToJson(EncodeValue(config), 2);
  out.push_back('\n');
  return out;
}

}  // namespace varuzozor::config
