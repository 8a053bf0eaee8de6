// The records and errors of the administration model: configuration changes
// (changes.cc), administrator accounts (admins.cc), API tokens (tokens.cc)
// and the audit trail as the Manager keeps it (trail.cc). The operations
// themselves are members of the Manager (manager.h).
//
// Uses: base, config, audit. Thread safety: plain records and free functions.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.h"
#include "base/status.h"
#include "base/timefmt.h"
#include "config/config.h"

namespace varuzozor::core {

// Errors callers recognise through any wrapping (base::Is).
inline const base::Sentinel kErrInvalidConfig{"invalid configuration"};
inline const base::Sentinel kErrNoAdminSignIn{"there is no administrator sign-in here"};
inline const base::Sentinel kErrNoSuchAdmin{"no such administrator"};
inline const base::Sentinel kErrNoSuchAccount{"no such account"};
inline const base::Sentinel kErrDirectoryOff{"directory sign-in is not on"};
inline const base::Sentinel kErrSettingsChanged{"settings changed"};
inline const base::Sentinel kErrReservedSettings{"reserved settings"};
inline const base::Sentinel kErrNotShared{"this server does not share these settings"};

// "invalid configuration: <reason>", recognisable as kErrInvalidConfig.
base::Status InvalidConfig(const base::Status& reason);

// ---- Configuration changes

// The configuration view: the stored configuration without any secret.
// Settings the view leaves out (admin, data_dir, api_tokens) and secrets are
// replaced by the has_* markers.
config::Config ViewOf(const config::Config& stored);
// The entity tag of a view: the first 12 bytes of the SHA-256 of its JSON
// encoding as 24 hex digits, in double quotes.
std::string ConfigTag(const config::Config& view);
// A check that refuses with kErrSettingsChanged unless the current view has
// this tag. An empty tag (no If-Match) accepts any view.
std::function<base::Status(const config::Config&)> TagCheck(std::string tag);

// Which list sections the change carried: an empty list that was sent removes
// every hook or command, one that was not sent keeps the stored ones.
struct Sent {
  bool hooks = true;
  bool commands = true;
};

struct ApplyOptions {
  // Runs, serialized with every other change, with the current view; its error is
  // returned unchanged and nothing is changed.
  std::function<base::Status(const config::Config& view)> check;
  Sent sent;
  // When set, the report lists what the change changed, for the audit trail:
  // the differences of the view with every webhook address in the form this
  // gives, and every secret that changed as "(hidden)" on both sides.
  std::function<std::string(std::string_view url)> audit_url;
};

// What an accepted change did.
struct ApplyReport {
  bool restarted = false;    // the servers were stopped and started again
  base::Status start_error;  // the start after the change failed (also logged and in Status)
  std::vector<audit::Change> changes;  // only with ApplyOptions::audit_url
  config::Config view;  // the view of the configuration this change committed
  std::string tag;      // its entity tag (ConfigTag)
};

// Each plain password costs a bcrypt hash (about 65 ms at cost 10); one change
// may set at most this many.
inline constexpr std::size_t kMaxPasswordsPerChange = 20;

// The bcrypt hashes of the plain passwords `next` gives its accounts, by
// account position (empty where none is given), made on a few threads. Fails
// with "users: at most 20 passwords can be set in one change" above the cap,
// and with "users[%d]: " and the cause for a password bcrypt refuses.
base::Result<std::vector<std::string>> HashSentPasswords(const config::Config& next);

// The stored configuration `stored` changed as `next` asks: secrets the client
// could not see are carried over, plain passwords become bcrypt hashes, and the
// sections the API may not touch keep their stored values. `hashed`, when not
// empty, holds HashSentPasswords(next): those hashes are taken instead of
// hashing again.
base::Result<config::Config> Merge(const config::Config& stored, const config::Config& next,
                                   Sent sent = {}, const std::vector<std::string>& hashed = {});
// Turns every plain password of an account without a hash into a hash.
base::Status HashPlain(config::Config& cfg);
// The configuration apart from what the command line may change in a
// running service's file (the admin section, the tokens) and its folder.
config::Config WithoutSecrets(config::Config cfg);
// Whether the running servers would serve `a` and `b` alike (what differs is
// only handed to the guard, the deliverers, the event log or the
// administration page, which take new settings in place).
bool SameForServers(const config::Config& a, const config::Config& b);

// ---- Administrator accounts

// A named administrator as listed.
struct AdminInfo {
  std::string Username;
  std::string Role;
  bool MFA = false;
};
boost::json::object ToJson(const AdminInfo& info);

// What a sign-in needs of one administrator.
struct AdminLookup {
  std::string Username;  // empty for the main administrator
  std::string Role;
  std::string PasswordHash;
  std::string TotpSecret;  // empty when the second factor is off
  int RecoveryCodesLeft = 0;
};

// Whether two administrator names are the same account (case folded).
bool SameAdminName(std::string_view a, std::string_view b);

// ---- API tokens

inline constexpr std::string_view kScopeRead = "read";
inline constexpr std::string_view kScopeFull = "full";
inline constexpr std::string_view kScopeCentral = "central";

struct TokenInfo {
  std::string ID;
  std::string Label;
  std::string Scope;
  base::Timestamp Created;
  std::optional<base::Timestamp> LastUsed;
};
boost::json::object ToJson(const TokenInfo& info);
TokenInfo InfoOf(const config::TokenConfig& token);

// SHA-256 of the token text as 64 lower-case hex digits.
std::string HashToken(std::string_view token);
struct NewTokenResult {
  std::string token;  // "qlt_" and 64 hex digits: shown once, never stored
  config::TokenConfig stored;
};
// A fresh token for this label and scope, not stored anywhere yet.
base::Result<NewTokenResult> NewToken(std::string_view label, std::string_view scope);

// ---- Audit trail

struct AuditReport {
  std::vector<audit::Entry> entries;  // newest first
  audit::Result chain;
};

}  // namespace varuzozor::core
