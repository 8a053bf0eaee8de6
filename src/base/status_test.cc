#include "base/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace varuzozor::base {
namespace {

const Sentinel kErrTest{"test sentinel"};
const Sentinel kErrOther{"other"};

TEST(StatusTest, WrapKeepsIdentityAndPrefixesContext) {
  Status s = Wrap(Wrap(Error(kErrTest), "inner"), "outer");
  EXPECT_EQ(s.message(), "outer: inner: test sentinel");
  EXPECT_TRUE(Is(s, kErrTest));
  EXPECT_FALSE(Is(s, kErrOther));
  Status custom = WrapAs(s, "servers[0].passive_ports bad");
  EXPECT_TRUE(Is(custom, kErrTest));
  EXPECT_EQ(custom.message(), "servers[0].passive_ports bad");
  EXPECT_TRUE(Wrap(OkStatus(), "x").ok());
}

TEST(StatusTest, ErrnoSurvivesWrapping) {
  Status s = Wrap(ErrnoError("open x", ENOENT), "loading");
  EXPECT_EQ(ErrnoOf(s), ENOENT);
  EXPECT_EQ(ErrnoOf(Error("plain")), 0);
  Status mapped = WithErrno(Error(kErrTest), EFBIG);
  EXPECT_EQ(mapped.message(), "test sentinel");
  EXPECT_EQ(ErrnoOf(mapped), EFBIG);
  EXPECT_TRUE(Is(mapped, kErrTest));
}

TEST(StatusTest, ResultCarriesValueOrError) {
  auto f = [](bool good) -> Result<int> {
    if (!good) return Error("no");
    return 7;
  };
  auto g = [&](bool good) -> Result<int> {
    VZ_ASSIGN_OR_RETURN(int v, f(good));
    return v + 1;
  };
  ASSERT_TRUE(g(true).ok());
  EXPECT_EQ(*g(true), 8);
  EXPECT_EQ(g(false).status().message(), "no");
}

}  // namespace
}  // namespace varuzozor::base
