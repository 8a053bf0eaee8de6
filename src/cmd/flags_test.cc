/*
 * Checks the flag parser and the password helpers against fixed expectations. Parser cases go
 * through ParseArgs, which builds a new FlagSet with one string and one boolean flag and returns
 * the outcome, values and printed text, so that no case sees another's state. ReadPassword is fed
 * from in-memory streams, and RandomPassword is checked for length and alphabet.
 */
#include "cmd/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/commands.h"

namespace varuzozor::cmd {
namespace {

// The initial values serve as the flags' defaults, since registration reads them from here and
// Parse writes back to the same members.
struct Parsed {
  FlagSet::Outcome outcome;
  std::string config = "default.json";
  bool quiet = false;
  std::vector<std::string> rest;
  std::string out, err;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("test");
  fs.String(&p.config, "config", "configuration file");
  fs.Bool(&p.quiet, "quiet", "say less");
  std::ostringstream out, err;
  p.outcome = fs.Parse(args, out, err);
  // Copied, because Args returns a reference into fs, which is gone once this function returns.
  p.rest = fs.Args();
  p.out = out.str();
  p.err = err.str();
  return p;
}

// The "-config=" row shows that an empty value replaces the default and does not swallow the
// "-quiet" after it.
TEST(FlagsTest, Forms) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string config;
    bool quiet;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, O::kOk, "default.json", false, {}},
      {{"-config", "a.json"}, O::kOk, "a.json", false, {}},
      {{"-config=b.json", "-quiet"}, O::kOk, "b.json", true, {}},
      {{"--config", "c.json", "-quiet=false"}, O::kOk, "c.json", false, {}},
      {{"-quiet", "false"}, O::kOk, "default.json", true, {"false"}},  // a bool takes no next word
      {{"revoke", "-config", "x"}, O::kOk, "default.json", false, {"revoke", "-config", "x"}},
      {{"-quiet", "--", "-config"}, O::kOk, "default.json", true, {"-config"}},
      {{"-config=", "-quiet"}, O::kOk, "", true, {}},
      {{"-nope"}, O::kError, "default.json", false, {}},
      {{"-config"}, O::kError, "default.json", false, {}},
      {{"-quiet=maybe"}, O::kError, "default.json", false, {}},
      {{"-h"}, O::kHelp, "default.json", false, {}},
      {{"-help"}, O::kHelp, "default.json", false, {}},
  };
  for (const Case& c : cases) {
    Parsed p = ParseArgs(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << label;
    // Rows that end in help or an error compare the outcome alone; their remaining columns are
    // just filler.
    if (c.outcome != O::kOk) continue;
    EXPECT_EQ(p.config, c.config) << label;
    EXPECT_EQ(p.quiet, c.quiet) << label;
    EXPECT_EQ(p.rest, c.rest) << label;
  }
}

TEST(FlagsTest, MessagesAndFlagList) {
  Parsed bad = ParseArgs({"-nope"});
  // Comparing the whole text pins the order by name, the quoted default, and that a boolean which
  // defaults to false shows none.
  EXPECT_EQ(bad.err,
            "flag provided but not defined: -nope\n"
            "Usage of test:\n"
            "  -config string\n"
            "    \tconfiguration file (default \"default.json\")\n"
            "  -quiet\n"
            "    \tsay less\n");
  Parsed help = ParseArgs({"-h"});
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("Usage of test:"), std::string::npos);
  EXPECT_NE(ParseArgs({"-config"}).err.find("flag needs an argument: -config"), std::string::npos);
}

// Only the line ending is cut, so "a b \n" keeps its last space. No input at all and an empty line
// give different errors.
TEST(ReadPasswordTest, Lines) {
  struct Case {
    std::string in;
    std::string want;  // or the error
    bool ok;
  } cases[] = {
      {"secret\n", "secret", true},       {"secret", "secret", true},
      {"tenletters\r\n", "tenletters", true}, {"a b \n", "a b ", true},
      {"first\nsecond\n", "first", true},  {"", "no password on standard input", false},
      {"\n", "empty password", false},     {"\r\n", "empty password", false},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.in);
    auto r = ReadPassword(in);
    // Stops the test on a mismatch, before the next line could read a value from a failed result.
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.status().message(), c.want);
  }
}

TEST(RandomPasswordTest, TwentyCharactersFromTheAlphabet) {
  // The output is random, so one draw could miss a stray character; fifty draws check 1000
  // characters.
  for (int i = 0; i < 50; ++i) {
    auto pw = RandomPassword();
    ASSERT_TRUE(pw.ok());
    ASSERT_EQ(pw->size(), 20u);
    // The 32 characters allowed leave out l, o, 0 and 1.
    EXPECT_EQ(pw->find_first_not_of("abcdefghijkmnpqrstuvwxyz23456789"), std::string::npos);
  }
}

}  // namespace
}  // namespace varuzozor::cmd
