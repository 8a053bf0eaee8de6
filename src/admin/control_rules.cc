#include "admin/control_rules.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>

#include "base/digest.h"
#include "base/encoding.h"
#include "hooks/webhook.h"

namespace varuzozor::admin {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query part; a broken escape stays as it was.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = part.find('=');
    if (Unescape(part.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : Unescape(part.substr(eq + 1));
  }
  return "";
}

std::size_t AuditLimit(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n <= 0) {
    return kAuditDefaultLimit;
  }
  return n > static_cast<int64_t>(kAuditMaxLimit) ? kAuditMaxLimit : static_cast<std::size_t>(n);
}

// The events about webhooks name an address in the same form, so what a
// reader may not see in the view stays out of the activity log too.
std::string HiddenURL(std::string_view url) { return hooks::HiddenURL(url); }

std::string AuditURL(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return "(unreadable address)";
  std::string base(u->scheme());
  base.append("://");
  if (u->has_authority()) base.append(u->encoded_host_and_port());
  std::string path = u->path();
  std::size_t b = path.find_first_not_of('/');
  path =
      b == std::string::npos ? std::string() : path.substr(b, path.find_last_not_of('/') - b + 1);
  std::string rest = path + "?" + std::string(u->encoded_query());
  if (rest == "?") return base;
  base::Sha256Digest d = base::Sha256(rest);
  return base + "/#" +
         base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 4));
}

config::Config WithHookURLs(config::Config view, std::string (*form)(std::string_view)) {
  for (config::HookConfig& h : view.hooks) h.url = form(h.url);
  return view;
}

bool ChangesReserved(const config::Config& next, const SentLists& sent,
                     const config::Config& view) {
  // Records compare field by field, which is their JSON encoding compared:
  // a list that was not sent (null) equals an empty one.
  if (sent.commands && next.commands != view.commands) return true;
  if (next.central && next.central != view.central) return true;
  if (next.cluster && next.cluster != view.cluster) return true;
  if (next.root != view.root) return true;
  if (next.servers != view.servers) return true;
  if (next.hooks != view.hooks) return true;
  if (next.email != view.email) return true;
  if (next.ldap != view.ldap) return true;
  if (next.log && next.log != view.log) return true;
  return false;
}

}  // namespace varuzozor::admin
