#include "cmd/run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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

}  // namespace
}  // namespace varuzozor::cmd
