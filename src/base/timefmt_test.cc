#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace varuzozor::base {
namespace {

TEST(TimeFormatTest, RoundTripsExactly) {
  for (const char* text : {"2026-12-16T11:19:15Z", "2026-12-16T11:19:15.5Z",
                           "2024-02-29T23:59:59.123456789+02:00", "1969-12-31T23:59:59.9-07:30",
                           "1999-01-01T00:00:00.000000001-00:01"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.ok()) << text;
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
  }
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-12-16 11:19:15Z", "2026-12-16T11:19:15",
                          "2026-12-16T11:19:15.Z", "2026-12-16T11:19:15Zjunk",
                          // Past what nanoseconds since 1970 hold in 64 bits.
                          "2300-01-01T00:00:00Z", "1600-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(TimeFormatTest, SameInstantAcrossOffsets) {
  auto a = ParseRFC3339("2026-01-01T02:00:00+02:00");
  auto b = ParseRFC3339("2026-01-01T00:00:00Z");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->time, b->time);
  EXPECT_EQ(FormatRFC3339Nano(UtcTimestamp(a->time)), "2026-01-01T00:00:00Z");
}

}  // namespace
}  // namespace varuzozor::base
