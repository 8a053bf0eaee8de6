// Time formats: RFC 3339 with up to nine fractional digits (trailing zeros
// dropped) and the UTC offset ("Z" when it is zero).
// Uses: nothing of ours. Thread safety: free functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace varuzozor::base {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A moment together with the UTC offset it was written in, so that a time read
// from a file is written back exactly as it was.
struct Timestamp {
  SysTime time{};
  int offset_seconds = 0;

  bool IsZero() const { return time.time_since_epoch().count() == 0 && offset_seconds == 0; }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The time in the machine's local zone.
Timestamp LocalTimestamp(SysTime t);
Timestamp UtcTimestamp(SysTime t);
std::string FormatRFC3339Nano(const Timestamp& t);
Result<Timestamp> ParseRFC3339(std::string_view text);

// The civil date (proleptic Gregorian) of a count of days since 1970-01-01.
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);

}  // namespace varuzozor::base
