// One-time codes for the administrators' second sign-in factor: time-based
// codes (RFC 6238) over HOTP (RFC 4226) with HMAC-SHA1, six digits and a
// 30-second period, and the provisioning address authenticator apps read.
//
// Owns: nothing; free functions over a base32 secret (RFC 4648 alphabet,
// upper case, no padding).
// Uses: base (random, base32), OpenSSL (HMAC-SHA1).
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/timefmt.h"

namespace varuzozor::totp {

// A fresh secret: 20 random bytes in base32 (32 characters). Fails only when
// the random source does.
base::Result<std::string> NewSecret();

// The six-digit HOTP code of `secret` for `counter`. Blanks in the secret are
// ignored and letters may be lower case; a secret that is not base32 fails.
base::Result<std::string> Code(std::string_view secret, uint64_t counter);

struct Verdict {
  uint64_t step = 0;  // the accepted time step; 0 when refused
  bool ok = false;
};

// Checks a code typed by a person (blanks ignored) against the steps around
// `now`: the previous, the current and the next 30-second period, in that
// order. A step is accepted only when it is later than `last`, so a code can
// never be used twice, nor an older one after a newer.
Verdict Verify(std::string_view secret, std::string_view code, base::SysTime now, uint64_t last);

// The otpauth:// provisioning address of `secret` for `account` at `issuer`.
std::string URI(std::string_view issuer, std::string_view account, std::string_view secret);

}  // namespace varuzozor::totp
