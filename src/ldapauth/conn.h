// The one adapter of OpenLDAP's libldap: a connection to the directory with
// the few requests a sign-in needs. Every wait on the network is bounded by
// the timeout given to Dial.
// Thread safety: a Conn belongs to one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "config/config.h"

struct ldap;         // libldap's handle
struct ldap_conncb;  // its connection callbacks

namespace varuzozor::ldapauth::internal {

// LDAP result codes that change what a sign-in concludes.
inline constexpr int kSizeLimitExceeded = 4;
inline constexpr int kNoSuchObject = 32;
inline constexpr int kInvalidCredentials = 49;

// The outcome of one request: `code` is the LDAP result code (0 success;
// negative for a failure on this side: timeout, connection lost, ...), and
// `error` says what went wrong when the code is not 0.
struct Outcome {
  int code = 0;
  base::Status error;
  std::vector<std::string> dns;  // a search's entries, in the order received
};

class Conn {
 public:
  // Connects to cfg.url (TLS from the start for ldaps://, StartTLS when asked
  // for ldap://), verifying the server's certificate and name against the
  // ca_file's certificates (or the system's) with TLS 1.2 or later.
  static base::Result<std::unique_ptr<Conn>> Dial(const config::LDAPConfig& cfg,
                                                  std::chrono::milliseconds timeout);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Simple bind. The caller never passes an empty password: that would be
  // an unauthenticated bind, which servers answer with success.
  Outcome Bind(std::string_view dn, std::string_view password);
  // Search asking for no attributes, aliases never dereferenced, with a size
  // limit and the timeout as the server's time limit; `subtree` or base only.
  Outcome Search(std::string_view base, bool subtree, std::string_view filter, int size_limit);

  // A descriptor of the handle's socket while the handshakes run, for the
  // watchdog that cuts them off.
  struct Socket {
    base::Mutex mu;
    int fd VZ_GUARDED_BY(mu) = -1;
    void Close() VZ_EXCLUDES(mu);
  };

 private:
  explicit Conn(std::chrono::milliseconds timeout);
  Outcome Finish(int msgid, const char* what, bool entries);

  ldap* ld_ = nullptr;
  const std::chrono::milliseconds timeout_;
  Socket socket_;
  // Fills socket_ once connected; must live as long as the handle.
  std::unique_ptr<ldap_conncb> on_connect_;
};

// "ca_file holds no certificate", a read error naming the file, or OK.
base::Status CheckCAFile(const std::string& path);

}  // namespace varuzozor::ldapauth::internal
