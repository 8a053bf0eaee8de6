// Directory sign-in over LDAP.
//
// Owns: the directory client that signs file-transfer people in for names
// that are not configured accounts: it finds the person below base_dn with
// the configured filter, checks the password by binding as that person, and
// derives home folder and permissions from the configured groups the person
// belongs to. Also the filter escaping and the user-name rule it relies on.
// The account is named by the person's entry, not by the name the client
// typed: the directory matches names loosely (any letter case, and a filter
// may match other attributes too), and the name becomes a folder.
// Connections are plain, StartTLS or LDAPS, with certificate verification
// always on and TLS 1.2 or later. The searches run on connections bound as
// the search account (or anonymous without a bind_dn), which are kept for
// the next sign-ins while idle (at most `places`; one idle for a minute or
// more is closed instead of used) and never bound as anyone else. The
// person's own bind always runs on a connection of its own that is closed
// right after, so no sign-in can inherit the identity another one bound as.
// Uses: base, config, auth (Directory and its errors); OpenLDAP's libldap,
// adapted in conn.cc only.
// Thread safety: a Client may be used by any number of threads at once; at
// most `places` checks (8) run at the same time, the others wait for a place.
#pragma once

#include <chrono>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/status.h"
#include "config/config.h"

namespace varuzozor::ldapauth {

namespace internal {
class Conn;
class TLSContext;
}  // namespace internal

// What a directory check found (the LDAP test shows it as JSON with the keys
// "dn", "groups", "home" and "permissions").
struct Result {
  std::string DN;
  // The person's own name: the value of the attribute the filter compares
  // the typed name with (NameAttribute), in lower case. It, not what the
  // client typed, names the account and fills a group home's "{username}".
  std::string Name;
  std::vector<std::string> Groups;  // the dn of each configured group the person is in, in order
  std::string Home;                 // from the first of those groups
  std::vector<std::string> Perms;   // union of their permission words, in order of appearance
};

// Limits of one Client; the defaults are the product's, tests shorten them.
struct Options {
  int places = 8;                             // checks running at once
  std::chrono::milliseconds wait{10'000};     // for a place
  std::chrono::milliseconds timeout{10'000};  // connect, and each request
};

// Whether `name` may be looked up at all: 1 to 64 characters, a letter or
// digit first, then letters, digits, ".", "_", "@" and "-".
bool ValidName(std::string_view name);

// `value` made safe inside an LDAP filter (RFC 4515): "*", "(", ")", "\",
// NUL and every byte outside ASCII become a backslash and two hex digits.
std::string EscapeFilter(std::string_view value);

// The person search filter: the template with every "{username}" replaced by
// the escaped name.
std::string UserFilter(std::string_view filter_template, std::string_view name);

// The attribute the filter compares "{username}" with (the first one that
// does: "uid" in "(&(objectClass=person)(uid={username}))"); empty when the
// placeholder stands in no attribute's comparison.
std::string NameAttribute(std::string_view filter_template);

// The filter that matches a group entry having `person_dn` as a member;
// `nested` also counts membership through chains of groups.
std::string MemberFilter(std::string_view person_dn, bool nested);

class Client final : public auth::Directory {
 public:
  Client(config::LDAPConfig cfg, base::Logger log, Options options = {});
  ~Client() override;

  // The person's result, or kErrInvalidLogin (wrong name or password, unknown
  // or ambiguous person), kErrNotPermitted (in none of the configured
  // groups, or an entry whose name is missing or unfit for a folder name), or
  // kErrDirectoryUnavailable wrapped with the step that failed
  // ("connect", "service account", "user search", "password check", "group
  // search"), logged as "ldap_error".
  base::Result<Result> Check(std::string_view name, std::string_view password);

  // Check, as the account store asks it: the person's name from the
  // directory with the home and permissions of the result.
  base::Result<auth::DirectoryUser> Login(std::string_view name,
                                          std::string_view password) override;

 private:
  struct Service;  // a connection bound as the search account, lent to one check
  struct Idle {
    std::unique_ptr<internal::Conn> conn;
    std::chrono::steady_clock::time_point since;
  };

  base::Status Unavailable(std::string_view step, const base::Status& cause) const;
  // The shared TLS settings, made anew when the certificate file changed;
  // null when connections need none.
  base::Result<std::shared_ptr<internal::TLSContext>> TLS() VZ_EXCLUDES(mu_);
  // An idle service connection (unless `fresh`: then the idle ones are
  // closed), or a new one bound as the search account.
  base::Result<Service> TakeService(const internal::TLSContext* tls, bool fresh) VZ_EXCLUDES(mu_);
  void GiveBack(Service s) VZ_EXCLUDES(mu_);

  const config::LDAPConfig cfg_;
  const base::Logger log_;
  const Options options_;
  const bool uses_tls_;
  std::counting_semaphore<> places_;
  base::Mutex mu_;
  std::shared_ptr<internal::TLSContext> tls_ VZ_GUARDED_BY(mu_);
  std::vector<Idle> idle_ VZ_GUARDED_BY(mu_);  // newest last
};

// A client for this section (a copy is kept).
std::shared_ptr<Client> New(const config::LDAPConfig& cfg, base::Logger log, Options options = {});

}  // namespace varuzozor::ldapauth
