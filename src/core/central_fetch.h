// Taking shared settings from a central installation: one GET of
// "/api/central/config" over a fresh connection, TLS 1.2 or later, trusting a
// pinned certificate hash, a file of certificates, or the system's trust.
//
// Uses: config, base, libcurl (through the hooks' adapter), OpenSSL.
// Thread safety: a free function; concurrent calls share nothing.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <stop_token>

#include "base/status.h"
#include "config/config.h"

namespace varuzozor::core {

// The largest answer taken from a central installation.
inline constexpr std::size_t kCentralMaxAnswer = 4 << 20;

// The `sections` object of the central installation's answer: section name
// to its JSON value, as sent. The request names the sections `settings` takes. A stop request ends a fetch under way. Every
// failure leaves nothing behind and reads as one of the operator messages
// ("the central server ..."); the token never appears in one.
base::Result<boost::json::object> FetchCentral(const config::CentralConfig& settings,
                                               std::stop_token stop = {});

// Whether the SHA-256 of `der` is the pin `hex` (64 hex digits, colons
// allowed); the digests are compared in constant time.
bool PinMatches(std::string_view der, std::string_view hex);

}  // namespace varuzozor::core
