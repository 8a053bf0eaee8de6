#include "cmd/run.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <sstream>

namespace varuzozor::cmd {
namespace {

TEST(RunFlagsTest, NodeComesFromQlNodeUnlessGiven) {
  struct Case {
    const char* env;  // null: unset
    std::vector<std::string> args;
    std::string node;
  };
  const Case cases[] = {
      {nullptr, {}, ""},
      {"alpha", {}, "alpha"},
      {"alpha", {"-node", "beta"}, "beta"},
      {"alpha", {"-node="}, ""},
  };
  for (const Case& c : cases) {
    if (c.env) {
      setenv("QL_NODE", c.env, 1);
    } else {
      unsetenv("QL_NODE");
    }
    std::istringstream in;
    std::ostringstream out, err;
    RunFlags flags;
    EXPECT_FALSE(ParseRunFlags(c.args, {in, out, err}, flags).has_value());
    EXPECT_EQ(flags.node, c.node) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(flags.log, "json");
    EXPECT_EQ(flags.config, "tarnwick.json");
  }
  unsetenv("QL_NODE");
}

TEST(RunTest, DescriptorLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256)
    GTEST_SKIP() << "hard limit too low";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  uint64_t now = RaiseDescriptorLimit();
  rlimit got{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &got), 0);
  EXPECT_EQ(now, got.rlim_cur);
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(got.rlim_cur, saved.rlim_max);
  }
  EXPECT_GT(got.rlim_cur, 256u);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace varuzozor::cmd
