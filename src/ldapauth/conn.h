// The one adapter of OpenLDAP's libldap: a connection to the directory with
// the few requests a sign-in needs, and the TLS settings its connections
// share. Every wait on the network is bounded by the timeout given to Dial.
// Thread safety: a Conn belongs to one thread at a time; a TLSContext may be
// used by any number of connections and threads at once.
#pragma once

#include <sys/stat.h>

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
inline constexpr int kServerDown = -1;  // the connection is gone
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
  // With an attribute asked for: its values in each entry, beside `dns`.
  std::vector<std::vector<std::string>> values;
};

// Whether connections for this section speak TLS (ldaps://, or StartTLS).
bool UsesTLS(const config::LDAPConfig& cfg);

// The trusted certificates (the ca_file's, or else the system's) and TLS
// settings (certificate and name verified, TLS 1.2 or later), loaded once
// and shared by the connections of one section: reading a system bundle of
// some 150 roots takes milliseconds, more than the rest of a sign-in.
class TLSContext {
 public:
  static base::Result<std::shared_ptr<TLSContext>> Make(const config::LDAPConfig& cfg);
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  // False once the certificate file has been replaced or changed since it
  // was loaded (or can no longer be read): then a new context is due.
  bool Current() const;

 private:
  friend class Conn;
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const Stamp& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  static Stamp StampOf(const std::string& path);
  TLSContext() = default;

  void* ctx_ = nullptr;  // libldap's, with one reference of ours
  std::string path_;     // "" when there is no file to watch
  Stamp stamp_;
};

class Conn {
 public:
  // Connects to cfg.url (TLS from the start for ldaps://, StartTLS when asked
  // for ldap://) with the settings of `tls`, which UsesTLS(cfg) requires.
  static base::Result<std::unique_ptr<Conn>> Dial(const config::LDAPConfig& cfg,
                                                  std::chrono::milliseconds timeout,
                                                  const TLSContext* tls);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Simple bind. The caller never passes an empty password: that would be
  // an unauthenticated bind, which servers answer with success.
  Outcome Bind(std::string_view dn, std::string_view password);
  // Search asking for no attributes (or only `attribute`, when given),
  // aliases never dereferenced, with a size limit and the timeout as the
  // server's time limit; `subtree` or base only.
  Outcome Search(std::string_view base, bool subtree, std::string_view filter, int size_limit,
                 std::string_view attribute = {});
  // Base searches (as Search) of each of `bases` with one filter, all sent
  // before the first answer is read: one round trip instead of one each.
  // The outcomes are in the order of `bases`; after the first that is not
  // the directory's answer (code < 0) the rest are not waited for and carry
  // the same outcome.
  std::vector<Outcome> SearchEach(const std::vector<std::string>& bases, std::string_view filter,
                                  int size_limit);

  // A descriptor of the handle's socket while the handshakes run, for the
  // watchdog that cuts them off.
  struct Socket {
    base::Mutex mu;
    int fd VZ_GUARDED_BY(mu) = -1;
    void Close() VZ_EXCLUDES(mu);
  };

 private:
  explicit Conn(std::chrono::milliseconds timeout);
  // Sends a search; the message id, or the outcome of a failure to send.
  int Send(const std::string& base, int scope, const std::string& filter, int size_limit,
           const std::string& attribute, Outcome& failed);
  Outcome Finish(int msgid, const char* what, bool entries, const std::string& attribute = {});

  ldap* ld_ = nullptr;
  const std::chrono::milliseconds timeout_;
  Socket socket_;
  // Fills socket_ once connected; must live as long as the handle.
  std::unique_ptr<ldap_conncb> on_connect_;
};

// "ca_file holds no certificate", a read error naming the file, or OK.
base::Status CheckCAFile(const std::string& path);

}  // namespace varuzozor::ldapauth::internal
