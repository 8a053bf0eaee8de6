// The addresses under which this computer can be reached, for the page's
// "how to connect" help: the local ones from the network interfaces, and the
// public one as an outside echo service sees it.
//
// Uses: base, hooks' libcurl adapter; getifaddrs. Thread safety: free
// functions.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace varuzozor::admin {

// The echo service asked for the public address: HTTPS, answering a GET with
// the caller's address as plain text. Contacted only when an administrator
// asks for the public address.
inline constexpr std::string_view kPublicIPService = "https://api.ipify.org";
inline constexpr std::chrono::milliseconds kPublicIPLimit{6000};
// Bytes of the echo's answer that are read.
inline constexpr std::size_t kPublicIPMaxBytes = 64;

// One address of one network interface, in the system's interface order.
struct InterfaceAddress {
  std::string name;  // the interface's name
  bool up = false;
  bool loopback = false;
  std::string ip;  // IPv4 dotted or IPv6 text; empty for other families
};

// An address to show: "lan" for a private IPv4 address, else "public".
struct Host {
  std::string ip;
  std::string kind;
  std::string name;  // the interface; left out of the JSON when empty
};
boost::json::object ToJson(const Host& host);

// Every address of every interface; empty when the system does not say.
std::vector<InterfaceAddress> InterfaceAddresses();

// The addresses worth showing: IPv4 only, of interfaces that are up and not
// loopback nor virtual (container, VM or VPN bridges by name), without
// loopback, link-local and unspecified addresses; private ones first, the
// order otherwise kept.
std::vector<Host> LocalHosts(std::span<const InterfaceAddress> addresses);

// Recognised through wrapping: the request to the echo service could not be
// made at all (as opposed to failing on the way).
inline const base::Sentinel kErrLookupNotBuilt{"the address request could not be built"};

// One GET to `url` within `limit`, reading at most kPublicIPMaxBytes; the
// trimmed answer as an IP address in its normal form. Fails when the request
// fails, the status is not 200 or the text is not an address.
base::Result<std::string> PublicIP(const std::string& url, std::chrono::milliseconds limit);

}  // namespace varuzozor::admin
