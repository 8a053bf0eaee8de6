#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model_test_util.h"

namespace varuzozor::core {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

class TokensTest : public ModelTest {};

TEST_F(TokensTest, SecretIsShownOnceAndStoredAsItsHash) {
  Manager& m = Make();
  EXPECT_TRUE(m.ListTokens().empty());
  auto made = m.CreateToken("  nightly backup ", "read");
  ASSERT_TRUE(made.ok()) << made.status().message();
  const auto& [token, info] = *made;
  EXPECT_THAT(token, MatchesRegex("qlt_[0-9a-f]{64}"));
  EXPECT_THAT(info.ID, MatchesRegex("[0-9a-f]{8}"));
  EXPECT_EQ(info.Label, "nightly backup");
  EXPECT_EQ(info.Scope, "read");
  EXPECT_EQ(info.Created.time, now_);
  EXPECT_FALSE(info.LastUsed.has_value());
  std::string file = FileText();
  EXPECT_THAT(file, Not(HasSubstr(token.substr(4))));
  EXPECT_THAT(file, HasSubstr(HashToken(token)));
  EXPECT_EQ(Events().back(), "api_token_created");

  auto found = m.LookupToken(token);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID, info.ID);
  std::string near = token;
  near.back() = near.back() == '0' ? '1' : '0';
  EXPECT_FALSE(m.LookupToken(near).has_value());
  EXPECT_FALSE(m.LookupToken("").has_value());

  auto revoked = m.RevokeToken(info.ID);
  ASSERT_TRUE(revoked.ok());
  EXPECT_TRUE(*revoked);
  EXPECT_FALSE(m.LookupToken(token).has_value());
  EXPECT_FALSE(*m.RevokeToken(info.ID));
  EXPECT_TRUE(FileConfig().tokens.empty());
}

TEST_F(TokensTest, EveryScopeAndLabelRule) {
  Manager& m = Make();
  std::string cyrillic64, cyrillic65;
  for (int i = 0; i < 64; ++i) cyrillic64 += "ж";
  cyrillic65 = cyrillic64 + "ж";
  struct Case {
    std::string label, scope, error;
  };
  const Case cases[] = {
      {"r", "read", ""},
      {"f", "full", ""},
      {"c", "central", ""},
      {cyrillic64, "read", ""},
      {cyrillic65, "read", "invalid configuration: the label must be at most 64 characters"},
      {"   ", "read", "invalid configuration: give the token a label"},
      {"a\tb", "read", "invalid configuration: the label must not contain control characters"},
      {"x", "admin", R"(invalid configuration: scope must be "read", "full" or "central")"},
      {"x", "Read", R"(invalid configuration: scope must be "read", "full" or "central")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " " + c.scope);
    auto made = m.CreateToken(c.label, c.scope);
    EXPECT_EQ(made.ok() ? "" : made.status().message(), c.error);
    if (!made.ok()) {
      EXPECT_TRUE(base::Is(made.status(), kErrInvalidConfig));
      continue;
    }
    auto found = m.LookupToken(made->first);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->Scope, c.scope);
  }
  EXPECT_EQ(m.ListTokens().size(), 4u);
}

TEST_F(TokensTest, TwentyFirstTokenIsRefused) {
  Manager& m = Make();
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(m.CreateToken(std::string("t").append(std::to_string(i)), "read").ok());
  std::string file = FileText();
  auto made = m.CreateToken("one too many", "read");
  EXPECT_EQ(made.status().message(), "invalid configuration: api_tokens: at most 20 are allowed");
  EXPECT_EQ(FileText(), file);
}

TEST_F(TokensTest, TokensChangedByTheCommandLineCountWithinHalfASecond) {
  Manager& m = Make();
  auto made = m.CreateToken("cli", "full");
  ASSERT_TRUE(made.ok());
  auto other = NewToken("made by the token command", "read");
  ASSERT_TRUE(other.ok());
  EditFile([&](config::Config& c) { c.tokens = {other->stored}; });
  WaitForFileCheck();
  EXPECT_FALSE(m.LookupToken(made->first).has_value());
  auto found = m.LookupToken(other->token);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Label, "made by the token command");
}

TEST_F(TokensTest, LastUseIsWrittenAtMostOnceAMinute) {
  Manager& m = Make();
  auto made = m.CreateToken("ci", "full");
  ASSERT_TRUE(made.ok());
  const std::string id = made->second.ID;
  auto last_used = [&] { return FileConfig().tokens[0].last_used; };
  auto first = now_;
  m.TouchToken(id);
  ASSERT_TRUE(last_used().has_value());
  EXPECT_EQ(last_used()->time, first);
  now_ += std::chrono::seconds(30);
  m.TouchToken(id);
  EXPECT_EQ(last_used()->time, first);
  now_ += std::chrono::seconds(31);
  m.TouchToken(id);
  EXPECT_EQ(last_used()->time, now_);
  EXPECT_EQ(m.LookupToken(made->first)->LastUsed->time, now_);
  m.TouchToken("unknown");  // nothing to note
}

}  // namespace
}  // namespace varuzozor::core
