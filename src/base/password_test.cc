#include "base/password.h"

#include <gtest/gtest.h>

namespace varuzozor::base {
namespace {

TEST(PasswordTest, HashAndCompare) {
  auto h = BcryptHash("correct horse", 4);
  ASSERT_TRUE(h.ok()) << h.status().message();
  EXPECT_TRUE(IsBcryptHash(*h));
  EXPECT_TRUE(BcryptCompare(*h, "correct horse"));
  EXPECT_FALSE(BcryptCompare(*h, "correct hors"));
  EXPECT_FALSE(BcryptCompare("not a hash", "x"));
  EXPECT_FALSE(BcryptHash(std::string(73, 'a'), 4).ok());
  EXPECT_TRUE(BcryptHash(std::string(72, 'a'), 4).ok());
}

TEST(PasswordTest, AcceptsEveryBcryptVariant) {
  // The same hash under the three prefixes other tools write.
  auto h = BcryptHash("secret", 4);
  ASSERT_TRUE(h.ok());
  for (char v : {'a', 'b', 'y'}) {
    std::string variant = *h;
    variant[2] = v;
    EXPECT_TRUE(BcryptCompare(variant, "secret")) << variant;
  }
}

}  // namespace
}  // namespace varuzozor::base
