// What the status, configuration and administrator endpoints decide from
// their input alone, kept apart from the endpoints so that tests feed them
// tables: the audit trail's entry limit, the two shortened forms of a webhook
// address, and which changes an API token may not make.
//
// Uses: config, base, Boost.URL. Thread safety: free functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/config.h"

namespace varuzozor::admin {

inline constexpr std::size_t kAuditDefaultLimit = 100;
inline constexpr std::size_t kAuditMaxLimit = 1000;
// Named administrators the page may hold.
inline constexpr int kMaxAdminUsers = 50;

// The first value of `key` in a raw query ("a=1&limit=5"), percent-decoded
// ("+" is a blank); empty when absent.
std::string QueryValue(std::string_view query, std::string_view key);

// The number of audit entries a "limit" text asks for: a decimal integer,
// where absent, malformed, 0 or below give 100 and above 1000 gives 1000.
std::size_t AuditLimit(std::string_view text);

// A webhook address for readers who may not see it: scheme, "://", host
// (with port) and "/…"; "…" when it has no host or does not parse.
std::string HiddenURL(std::string_view url);

// A webhook address as the audit trail shows it: scheme and host, and when
// it has a path or query, "/#" and 8 hex digits of their SHA-256, so that two
// addresses differ visibly without either being revealed.
std::string AuditURL(std::string_view url);

// A copy of a configuration view whose webhook addresses are replaced by
// `form`.
config::Config WithHookURLs(config::Config view, std::string (*form)(std::string_view));

// Which top-level list sections a change sent (a key present and not null).
struct SentLists {
  bool hooks = false;
  bool commands = false;
};

// Whether a change `next` (from an API token) touches a section reserved to
// the signed-in administrator, compared with the current view: servers, root,
// webhooks, e-mail and directory always count; commands, central, cluster
// and log only when the change carries them.
bool ChangesReserved(const config::Config& next, const SentLists& sent, const config::Config& view);

}  // namespace varuzozor::admin
