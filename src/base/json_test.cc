#include "base/json.h"

#include <gtest/gtest.h>

namespace varuzozor::base {
namespace {

TEST(JsonTest, RefusesWhatLenientParsersAccept) {
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate key \"a\""},
      {R"({"a":1} x)", "unexpected data after the value"},
      {R"({"a":1}{})", "unexpected data after the value"},
      {"{\"a\":\"\xff\"}", "line 1"},
      {std::string(100, '[') + std::string(100, ']'), "nested too deeply"},
      {"{\n  \"a\": ,\n}", "line 2, column 8"},
  };
  for (const Case& c : cases) {
    auto r = ParseJson(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.status().message().find(c.error_part), std::string::npos)
        << c.text << " -> " << r.status().message();
  }
  EXPECT_FALSE(ParseJson(std::string(100, ' '), JsonLimits{.max_bytes = 10}).ok());
}

TEST(JsonTest, KeepsOrderAndExactIntegers) {
  auto r = ParseJson(R"({"z":18446744073709551615,"a":-9223372036854775808,"m":[true,null]})");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(ToJson(*r), R"({"z":18446744073709551615,"a":-9223372036854775808,"m":[true,null]})");
}

TEST(JsonTest, WriterIndentsAndEscapes) {
  auto r = ParseJson(R"({"k":"<a&b>\n\u0001","e":[],"o":{},"l":[1,{"x":"y"}]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ToJson(*r, 2),
            "{\n  \"k\": \"\\u003ca\\u0026b\\u003e\\n\\u0001\",\n  \"e\": [],\n  \"o\": {},\n"
            "  \"l\": [\n    1,\n    {\n      \"x\": \"y\"\n    }\n  ]\n}");
  std::string out;
  WriteJsonString(out, "bad\xff");
  EXPECT_EQ(out, "\"bad\\ufffd\"");
}

TEST(JsonTest, QuoteEscapesLikePercentQ) {
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("tab\there\n"), R"("tab\there\n")");
  EXPECT_EQ(Quote("\x01\xff"), R"("\x01\xff")");
  EXPECT_EQ(Quote("héllo"), "\"héllo\"");
}

}  // namespace
}  // namespace varuzozor::base
