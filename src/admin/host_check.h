// Which host a request for the administration page may name in its Host
// header.
//
// Owns: reading a Host value and the decision whether it names this page: an
// IP address of this machine (the listener's own, any loopback address, an
// address of a local interface), a loopback name ("localhost" and names
// under ".localhost"), the machine's host name, or a name of admin.hosts. A
// browser that a foreign name brought here (a name whose DNS someone turned
// to this machine's address) sends that name, and is refused before any
// endpoint, sign-in or token check sees the request.
// Uses: connect.h (the interface addresses). Thread safety: Check may be
// called from any thread; the interface addresses are cached under a lock
// and re-read, at most once a second, when an unknown address is named.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace varuzozor::admin {

enum class HostVerdict {
  kOk,         // names this page, or no Host was sent (an HTTP/1.0 client)
  kForeign,    // names another host: 421
  kMalformed,  // more than one Host, or one that is not a host[:port]: 400
};

// The host of a Host value: lower-cased, without port, brackets or a final
// dot; an IP address in its normal text form (IPv4-mapped IPv6 as IPv4, an
// IPv6 zone dropped). nullopt when the value is not host[:port].
std::optional<std::string> HostOfHeader(std::string_view value);

class HostCheck {
 public:
  // `names`: admin.hosts. `local_addresses` lists this machine's interface
  // addresses (tests replace it); empty: the system's.
  explicit HostCheck(std::vector<std::string> names,
                     std::function<std::vector<std::string>()> local_addresses = {});

  // The address the page listens on ("127.0.0.1", "::"), as another own
  // address.
  void SetListener(std::string_view ip) VZ_EXCLUDES(mu_);

  // The verdict on every Host value of one request.
  HostVerdict Check(std::span<const std::string_view> values) VZ_EXCLUDES(mu_);

 private:
  bool OwnAddress(const std::string& ip) VZ_EXCLUDES(mu_);

  std::set<std::string> names_;  // normal form: lower case, no final dot
  std::function<std::vector<std::string>()> local_addresses_;

  base::Mutex mu_;
  std::set<std::string> addresses_ VZ_GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> read_at_ VZ_GUARDED_BY(mu_);
  std::string listener_ VZ_GUARDED_BY(mu_);
};

}  // namespace varuzozor::admin
