// Binding FTPS data connections to their client.
//
// A control connection gives its TLS sessions a random tag (in the session's
// ticket data, so the tag also survives stateless tickets). A protected data
// connection is accepted only when it resumed a session with its own control
// connection's tag, or with the tag of another control connection of the
// same endpoint that is signed in as the same account. Clients that keep one
// TLS session cache for several control connections (rclone) resume one
// connection's session on another's data connection: whoever holds a
// session's keys is the client that signed in over it. Anyone else who
// reaches the passive port first, from the same address, can't present such
// a session: it would need the keys of a connection signed in as the account.
// Uses: OpenSSL, base. Thread safety: the free functions on one SSL at a
// time; SessionAccounts from any thread.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

struct ssl_st;  // OpenSSL's SSL

namespace varuzozor::ftpd::engine {

// Before a control connection's handshake: the sessions it makes carry `tag`,
// which must outlive the SSL.
void SetSessionTag(ssl_st* ssl, const std::string* tag);
// After the control connection's handshake: tags the session it uses.
void TagSession(ssl_st* ssl, const std::string& tag);
// After a data connection's handshake: the tag of the session it resumed;
// none when it made a session of its own or resumed an untagged one.
std::optional<std::string> ResumedSessionTag(ssl_st* ssl);

// Who the live TLS control connections of one endpoint are signed in as, by
// the tag of their sessions.
class SessionAccounts {
 public:
  // The connection whose sessions carry `tag` is signed in as `account`, or
  // (none) is not signed in.
  void Set(const std::string& tag, std::optional<std::string> account) VZ_EXCLUDES(mu_);
  // That connection ended.
  void Forget(const std::string& tag) VZ_EXCLUDES(mu_);

  enum class Verdict {
    kSameAccount,  // signed in as the account
    kPending,      // live but not signed in (yet): its sign-in may be under way
    kNo,           // another account, or no live connection
  };
  Verdict Check(const std::string& tag, const std::string& account) const VZ_EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::optional<std::string>> accounts_ VZ_GUARDED_BY(mu_);
};

}  // namespace varuzozor::ftpd::engine
