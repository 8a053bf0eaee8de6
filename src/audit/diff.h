// Setting-by-setting differences between two configurations, with every
// secret (password, secret, token, private key, hash, recovery code) shown as
// "(hidden)".
// Uses: base, config. Thread safety: free functions.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.h"
#include "config/config.h"

namespace varuzozor::audit {

// The changes from `before` to `after`, sorted by path. Lists of records with
// a unique name ("username", "url", "id", "name", "label") compare element by
// element under "list[key]"; other lists compare as a whole.
std::vector<Change> Diff(const boost::json::value& before, const boost::json::value& after);
std::vector<Change> Diff(const config::Config& before, const config::Config& after);

// The generic form the comparison works on: the JSON encoding read back, with
// every number as a double.
boost::json::value RoundTrip(const config::Config& cfg);
boost::json::value RoundTrip(const boost::json::value& v);

// Whether the last element of `path` names a secret ("has_" markers do not).
bool IsSecret(std::string_view path);
// A copy in which every secret member that is not null reads "(hidden)".
boost::json::value Redact(const boost::json::value& v);
// One value as the trail shows it.
std::string Show(std::string_view path, const boost::json::value& v);

}  // namespace varuzozor::audit
