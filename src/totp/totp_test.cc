#include "totp/totp.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace varuzozor::totp {
namespace {

using std::chrono::seconds;

// The RFC 6238 SHA-1 key "12345678901234567890".
constexpr char kSecret[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

base::SysTime At(int64_t unix_seconds) { return base::SysTime(seconds(unix_seconds)); }

TEST(TotpTest, MatchesTheReferenceVectors) {
  // RFC 6238 appendix B, the last six of its eight digits.
  struct Case {
    int64_t time;
    const char* code;
  };
  for (const Case& c : {Case{59, "287082"}, Case{1111111109, "081804"}, Case{1111111111, "050471"},
                        Case{1234567890, "005924"}, Case{2000000000, "279037"},
                        Case{20000000000, "353130"}}) {
    base::Result<std::string> got = Code(kSecret, static_cast<uint64_t>(c.time / 30));
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.code) << "at " << c.time;
  }
  // Blanks and lower case in the secret as people copy it.
  EXPECT_EQ(*Code("gezd gnbv gy3t qojq gezd gnbv gy3t qojq", 1), *Code(kSecret, 1));
  EXPECT_FALSE(Code("NOT*BASE32", 1).ok());
}

TEST(TotpTest, VerifyAcceptsEachPeriodOnceAndNeverAnOlderOne) {
  const int64_t now = 1234567890;  // step 41152263
  const uint64_t step = now / 30;
  const std::string current = *Code(kSecret, step);
  const std::string previous = *Code(kSecret, step - 1);
  const std::string next = *Code(kSecret, step + 1);
  const std::string two_ago = *Code(kSecret, step - 2);

  EXPECT_EQ(Verify(kSecret, current, At(now), 0).step, step);
  EXPECT_TRUE(Verify(kSecret, previous, At(now), 0).ok);
  EXPECT_TRUE(Verify(kSecret, next, At(now), 0).ok);
  EXPECT_FALSE(Verify(kSecret, two_ago, At(now), 0).ok);

  // Once the current period's code was accepted, neither it nor the previous
  // one works again; the next period's still does.
  EXPECT_FALSE(Verify(kSecret, current, At(now), step).ok);
  EXPECT_FALSE(Verify(kSecret, previous, At(now), step).ok);
  EXPECT_TRUE(Verify(kSecret, next, At(now), step).ok);

  // Typed with a blank in the middle.
  EXPECT_TRUE(Verify(kSecret, current.substr(0, 3) + " " + current.substr(3), At(now), 0).ok);
  for (const std::string& bad : {std::string("12345"), current + "0", std::string("")}) {
    EXPECT_FALSE(Verify(kSecret, bad, At(now), 0).ok) << bad;
  }
  const Verdict refused = Verify("not base32!", current, At(now), 0);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.step, 0u);
}

TEST(TotpTest, NewSecretsAreTwentyRandomBytes) {
  base::Result<std::string> a = NewSecret();
  base::Result<std::string> b = NewSecret();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(base::Base32Decode(*a).has_value());
  EXPECT_EQ(base::Base32Decode(*a)->size(), 20u);
}

TEST(TotpTest, ProvisioningAddressEscapesItsParts) {
  EXPECT_EQ(URI("tarnwick", "alice", "ABC"),
            "otpauth://totp/tarnwick:alice?algorithm=SHA1&digits=6&issuer=tarnwick&period=30"
            "&secret=ABC");
  EXPECT_EQ(URI("My Office", "bob@host/x?y", "ABC"),
            "otpauth://totp/My%20Office:bob@host%2Fx%3Fy?algorithm=SHA1&digits=6"
            "&issuer=My+Office&period=30&secret=ABC");
}

}  // namespace
}  // namespace varuzozor::totp
