/*
 * Decides whether the Host header of a request names this machine. Host values, configured names
 * and interface addresses are all brought to one normal text first, so plain string comparison is
 * enough afterwards. Check tries the fixed names, then addresses, then loopback names, and asks
 * OwnAddress only about an address that is not loopback. The name set does not change after
 * construction and is read without the lock; the listener and the cached interface addresses are
 * guarded by it.
 */
#include "admin/host_check.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "admin/connect.h"

namespace varuzozor::admin {
namespace {

constexpr auto kRereadAfter = std::chrono::seconds(1);

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The normal text of an IP address; nullopt when `s` is none.
std::optional<std::string> NormalIp(std::string_view s) {
  std::string text(s);
  // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1" before parsing.
  if (std::size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  char out[INET6_ADDRSTRLEN] = {};
  unsigned char a[16];
  if (text.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), a) != 1) return std::nullopt;
    inet_ntop(AF_INET, a, out, sizeof out);
    return std::string(out);
  }
  if (inet_pton(AF_INET6, text.c_str(), a) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, a + 12, out, sizeof out);
  } else {
    inet_ntop(AF_INET6, a, out, sizeof out);
  }
  return std::string(out);
}

// Expects text from NormalIp: the prefix test alone would also accept a name such as
// "127.example".
bool IsLoopbackIp(const std::string& ip) { return ip.starts_with("127.") || ip == "::1"; }

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool Digits(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string> SystemAddresses() {
  std::vector<std::string> out;
  for (const InterfaceAddress& a : InterfaceAddresses()) {
    if (!a.ip.empty()) out.push_back(a.ip);
  }
  return out;
}

std::string MachineName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, so the text ends in a null even when the name
  // fills the rest.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return Lower(buf);
}

}  // namespace

// An empty value gives an empty string, not nullopt, and Check accepts it. "[::1]:8443" has its
// bracket at index 4, which leaves the host "::1" and the port "8443".
std::optional<std::string> HostOfHeader(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::string();
  std::string_view host, port;
  bool bracketed = value.front() == '[';
  if (bracketed) {
    std::size_t end = value.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = value.substr(1, end - 1);
    std::string_view rest = value.substr(end + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (!Digits(port, 5)) return std::nullopt;
    }
    auto ip = NormalIp(host);
    if (!ip || host.find(':') == std::string_view::npos) return std::nullopt;
    return ip;
  }
  // An IPv6 address without brackets fails here: "::1" splits at index 0 and leaves ":1", which is
  // not a port.
  std::size_t colon = value.find(':');
  host = value.substr(0, colon);
  if (colon != std::string_view::npos) {
    port = value.substr(colon + 1);
    if (!Digits(port, 5)) return std::nullopt;
  }
  std::string name = Lower(host);
  // One final dot is dropped, so "Example.org." becomes "example.org", and "." alone becomes empty
  // and is rejected.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    if (!NameChar(c)) return std::nullopt;
  }
  if (auto ip = NormalIp(name)) return ip;
  return name;
}

HostCheck::HostCheck(std::vector<std::string> names,
                     std::function<std::vector<std::string>()> local_addresses)
    : local_addresses_(local_addresses ? std::move(local_addresses) : SystemAddresses) {
  for (const std::string& n : names) {
    // Addresses are tried first because HostOfHeader would reject an IPv6 address written without
    // brackets. An entry that neither call can read is left out.
    if (auto ip = NormalIp(n)) {
      names_.insert(*ip);
    } else if (auto h = HostOfHeader(n); h && !h->empty()) {
      names_.insert(*h);
    }
  }
  // The machine's own name is how people on its network often reach it.
  if (std::string self = MachineName(); !self.empty()) names_.insert(self);
}

void HostCheck::SetListener(std::string_view ip) {
  std::optional<std::string> normal = NormalIp(ip);
  base::MutexLock lock(mu_);
  // The empty fallback matches nothing, since OwnAddress is only asked about normalised addresses.
  listener_ = normal.value_or("");
}

HostVerdict HostCheck::Check(std::span<const std::string_view> values) {
  if (values.empty()) return HostVerdict::kOk;
  if (values.size() > 1) return HostVerdict::kMalformed;
  std::optional<std::string> host = HostOfHeader(values.front());
  if (!host) return HostVerdict::kMalformed;
  if (host->empty() || names_.contains(*host)) return HostVerdict::kOk;
  if (NormalIp(*host)) {
    return IsLoopbackIp(*host) || OwnAddress(*host) ? HostVerdict::kOk : HostVerdict::kForeign;
  }
  if (*host == "localhost" || host->ends_with(".localhost")) return HostVerdict::kOk;
  return HostVerdict::kForeign;
}

bool HostCheck::OwnAddress(const std::string& ip) {
  auto now = std::chrono::steady_clock::now();
  {
    base::MutexLock lock(mu_);
    if (ip == listener_ || addresses_.contains(ip)) return true;
    // An address added since the last reading is found on the next miss.
    if (read_at_ && now - *read_at_ < kRereadAfter) return false;
    // Set before the lock is released, so that other threads missing meanwhile do not list the
    // interfaces too.
    read_at_ = now;
  }
  std::set<std::string> fresh;
  // Runs without the lock, so a slow listing does not hold up other checks.
  for (const std::string& a : local_addresses_()) {
    if (auto n = NormalIp(a)) fresh.insert(*n);
  }
  // Looked up before the move below, which takes the contents of `fresh`.
  bool found = fresh.contains(ip);
  base::MutexLock lock(mu_);
  addresses_ = std::move(fresh);
  return found;
}

}  // namespace varuzozor::admin
