// The endpoints of this computer's addresses and its public address.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <cstring>
#include <optional>

#include "admin/api.h"
#include "admin/connect.h"
#include "admin/json_io.h"
#include "hooks/curl.h"

namespace varuzozor::admin {
namespace {

namespace json = boost::json;

// Bridges, container and VM networks and VPN adapters: addresses nobody
// outside this computer reaches it under.
constexpr std::string_view kVirtualPrefixes[] = {
    "docker", "br-",  "veth", "virbr",  "vmnet",     "vboxnet",
    "utun",   "awdl", "llw",  "bridge", "vEthernet", "lo",
};

bool Virtual(std::string_view name) {
  for (std::string_view p : kVirtualPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 (a in host order).
bool Private(uint32_t a) { return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8; }

// The normal text of an address (an IPv4-mapped IPv6 one as IPv4).
std::optional<std::string> NormalIP(std::string_view text) {
  std::string s(text);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string(buf);
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  }
  return std::string(buf);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

struct Capped {
  std::string text;
  bool full = false;
  static std::size_t Write(char* data, std::size_t size, std::size_t n, void* self) {
    auto* c = static_cast<Capped*>(self);
    std::size_t room = kPublicIPMaxBytes - c->text.size();
    std::size_t take = std::min(room, size * n);
    c->text.append(data, take);
    if (c->text.size() < kPublicIPMaxBytes) return size * n;
    // Enough read: a short answer ends the transfer here.
    c->full = true;
    return take == size * n ? take : 0;
  }
};

}  // namespace

json::object ToJson(const Host& host) {
  json::object o;
  o.emplace("ip", host.ip);
  o.emplace("kind", host.kind);
  if (!host.name.empty()) o.emplace("name", host.name);
  return o;
}

std::vector<InterfaceAddress> InterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  std::vector<unsigned> index;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    InterfaceAddress ia;
    ia.name = a->ifa_name;
    ia.up = (a->ifa_flags & IFF_UP) != 0;
    ia.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      ia.ip = buf;
    } else if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                sizeof buf);
      ia.ip = buf;
    }
    out.push_back(std::move(ia));
    index.push_back(if_nametoindex(a->ifa_name));
  }
  freeifaddrs(list);
  // The system lists addresses family by family; the page lists them
  // interface by interface.
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return index[a] < index[b]; });
  std::vector<InterfaceAddress> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

std::vector<Host> LocalHosts(std::span<const InterfaceAddress> addresses) {
  std::vector<Host> out;
  for (const InterfaceAddress& a : addresses) {
    if (!a.up || a.loopback || Virtual(a.name)) continue;
    in_addr v4;
    if (a.ip.empty() || inet_pton(AF_INET, a.ip.c_str(), &v4) != 1) continue;
    uint32_t h = ntohl(v4.s_addr);
    if ((h >> 24) == 127 || (h >> 16) == 0xA9FE || h == 0) continue;
    out.push_back(Host{a.ip, Private(h) ? "lan" : "public", a.name});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Host& x, const Host& y) { return x.kind == "lan" && y.kind != "lan"; });
  return out;
}

base::Result<std::string> PublicIP(const std::string& url, std::chrono::milliseconds limit) {
  hooks::internal::CurlTransfer t;
  CURL* c = t.easy();
  if (c == nullptr) return base::Error(kErrLookupNotBuilt);
  Capped body;
  bool set = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  if (!set) return base::Error(kErrLookupNotBuilt);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Capped::Write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  hooks::internal::CurlTransfer::Outcome out = t.Perform();
  if (out.code != CURLE_OK && !(out.code == CURLE_WRITE_ERROR && body.full)) {
    return base::Error("asking " + url + ": " + out.error);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return base::Error("asking " + url + ": status " + std::to_string(status));
  std::optional<std::string> ip = NormalIP(TrimSpace(body.text));
  if (!ip) return base::Error("asking " + url + ": the answer is not an address");
  return *ip;
}

void InstallConnect(Handler& h, Api&) {
  h.Handle("GET /api/connect", [](Response& w, Request&) {
    json::array hosts;
    for (const Host& host : LocalHosts(InterfaceAddresses())) hosts.push_back(ToJson(host));
    WriteJSON(w, 200, json::object{{"hosts", std::move(hosts)}});
  });
  // Waits up to six seconds for the outside service.
  h.Handle("POST /api/connect/public-ip", [](Response& w, Request&) {
    auto ip = PublicIP(std::string(kPublicIPService), kPublicIPLimit);
    if (!ip.ok()) {
      WriteError(w, base::Is(ip.status(), kErrLookupNotBuilt) ? 500 : 502,
                 "could not look up the public address");
      return;
    }
    WriteJSON(w, 200, json::object{{"ip", *ip}});
  });
}

}  // namespace varuzozor::admin
