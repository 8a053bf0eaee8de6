#include "logbuf/entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "logbuf/catalog.h"
#include "logbuf/format.h"

namespace varuzozor::logbuf {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Every test of this binary runs in a zone with summer time, so that offsets
// other than "Z" show up in the formats.
class BerlinZone : public testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
};
[[maybe_unused]] testing::Environment* const kZone =
    testing::AddGlobalTestEnvironment(new BerlinZone);

base::Timestamp At(int64_t unix_ns, int offset) {
  return base::Timestamp{base::SysTime(nanoseconds(unix_ns)), offset};
}

TEST(EntryJson, FieldOrderSortedAttrsAndEscapes) {
  Entry e;
  e.id = 42;
  e.time = At(1714552200'120000000, 7200);  // 2024-05-01T08:30:00.12Z
  e.level = "WARN";
  e.event = "denied";
  e.attrs.Set("user", Value::String("bob"));
  e.attrs.Set("path", Value::String("/a<b>&c\"d"));
  e.attrs.Set("Z", Value::Int(-5));
  e.attrs.Set("bytes", Value::Uint(18446744073709551615u));
  e.attrs.Set("ok", Value::Bool(true));
  e.attrs.Set("\xc3\xa9", Value::String("accent key sorts after ASCII"));
  EXPECT_EQ(ToJson(e),
            R"({"id":42,"time":"2024-05-01T10:30:00.12+02:00","level":"WARN","event":"denied",)"
            R"("attrs":{"Z":-5,"bytes":18446744073709551615,"ok":true,)"
            R"("path":"/a\u003cb\u003e\u0026c\"d","user":"bob",)"
            "\"\xc3\xa9\":\"accent key sorts after ASCII\"}}");
}

TEST(EntryJson, NoAttrsKeyWhenEmptyAndZeroFraction) {
  Entry e;
  e.id = 1;
  e.time = At(0, 0);
  e.level = "INFO";
  e.event = "stopped";
  EXPECT_EQ(ToJson(e),
            R"({"id":1,"time":"1970-01-01T00:00:00Z","level":"INFO","event":"stopped"})");
}

TEST(EntryJson, RoundTripKeepsValuesAndTime) {
  Entry e;
  e.id = 7;
  e.time = At(1700000000'000000001, -12600);
  e.level = "ERROR";
  e.event = "home_unavailable";
  e.attrs.Set("text", Value::String("line\nbreak\t\x01 \xe2\x80\xa8"));
  e.attrs.Set("neg", Value::Int(INT64_MIN));
  e.attrs.Set("big", Value::Uint(UINT64_MAX));
  e.attrs.Set("flag", Value::Bool(false));
  std::string json = ToJson(e);
  base::Result<Entry> back = ParseEntry(json);
  ASSERT_TRUE(back.ok()) << back.status().message();
  // Integers come back as number texts, so compare through the JSON form.
  EXPECT_EQ(ToJson(*back), json);
  EXPECT_EQ(back->time, e.time);
  EXPECT_EQ(back->attrs.Find("neg")->AsInt64(), INT64_MIN);
  EXPECT_EQ(back->attrs.Find("big")->AsUint64(), UINT64_MAX);
  EXPECT_EQ(back->attrs.Find("text")->text(), "line\nbreak\t\x01 \xe2\x80\xa8");
}

TEST(EntryJson, NumbersAndNestedValuesFromFilesKeepTheirText) {
  base::Result<Entry> e = ParseEntry(
      R"({"level":"INFO","attrs":{"a":1.50,"b":1e3,"c":123456789012345678901234567890,)"
      R"("d":-0,"e":[1, 2.0 ,{"x" : null,"y":[]}],"f":{},"g":null,"h":"s"},"event":"upload",)"
      R"("id":3,"time":"2024-05-01T08:30:00Z","extra":{"ignored":[1,{"k":true}]}})");
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_EQ(e->id, 3u);
  EXPECT_EQ(e->event, "upload");
  EXPECT_EQ(ToJson(*e),
            R"({"id":3,"time":"2024-05-01T08:30:00Z","level":"INFO","event":"upload","attrs":{)"
            R"("a":1.50,"b":1e3,"c":123456789012345678901234567890,"d":-0,)"
            R"("e":[1,2.0,{"x":null,"y":[]}],"f":{},"g":null,"h":"s"}})");
  EXPECT_EQ(e->attrs.Find("a")->kind(), Value::Kind::kNumber);
  EXPECT_EQ(e->attrs.Find("e")->kind(), Value::Kind::kJson);
}

TEST(EntryJson, RefusesWhatIsNotAnEntry) {
  for (const char* line : {
           "",
           "not json",
           "[1,2]",
           "\"text\"",
           R"({"id":-1,"event":"x"})",
           R"({"id":1.5,"event":"x"})",
           R"({"id":"1","event":"x"})",
           R"({"id":18446744073709551616,"event":"x"})",
           R"({"time":"yesterday","event":"x"})",
           R"({"event":5})",
           R"({"event":"x","attrs":[1]})",
           R"({"event":"x","attrs":"a"})",
           R"({"event":"x"} {"event":"y"})",
           R"({"event":"x","attrs":{"a":1})",
       }) {
    EXPECT_FALSE(ParseEntry(line).ok()) << line;
  }
  // Missing fields stay at their zero values; nulls too.
  base::Result<Entry> e = ParseEntry(R"({"event":"x","id":null,"time":null,"attrs":null} )");
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_EQ(e->id, 0u);
  EXPECT_TRUE(e->time.IsZero());
  EXPECT_TRUE(e->attrs.empty());
}

TEST(Value, WholeNumbers) {
  struct Case {
    Value v;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
  };
  const Case cases[] = {
      {Value::Int(-3), -3, std::nullopt},
      {Value::Uint(UINT64_MAX), std::nullopt, UINT64_MAX},
      {Value::Number("1024"), 1024, 1024},
      {Value::Number("-0"), 0, 0},
      {Value::Number("2.9"), 2, 2},
      {Value::Number("-2.9"), -2, std::nullopt},
      {Value::Number("1e3"), 1000, 1000},
      {Value::Number("9223372036854775808"), std::nullopt, 9223372036854775808u},
      {Value::Number("1e40"), std::nullopt, std::nullopt},
      {Value::String("12"), std::nullopt, std::nullopt},
      {Value::Bool(true), std::nullopt, std::nullopt},
      {Value::Json("null"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.AsInt64(), c.i) << c.v.ToString();
    EXPECT_EQ(c.v.AsUint64(), c.u) << c.v.ToString();
  }
  EXPECT_EQ(Value::Int(-3).ToString(), "-3");
  EXPECT_EQ(Value::Bool(false).ToString(), "false");
  EXPECT_EQ(Value::Number("1.50").ToString(), "1.50");
}

TEST(Attrs, LaterValueReplacesAndOrderIsByteOrder) {
  Attrs a;
  a.Set("user", Value::String("ctx"));
  a.Set("proto", Value::String("sftp"));
  a.Set("user", Value::String("own"));
  a.Set("B", Value::Int(1));
  std::vector<std::string> keys;
  for (const Attr& x : a) keys.push_back(x.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "proto", "user"}));
  EXPECT_EQ(a.Find("user")->text(), "own");
  EXPECT_EQ(a.Find("nope"), nullptr);
  EXPECT_TRUE(a.Erase("proto"));
  EXPECT_FALSE(a.Erase("proto"));
  EXPECT_EQ(a.size(), 2u);
}

TEST(TimeFormat, MatchesTheReferenceFormatter) {
  const int64_t times[] = {0,
                           1,
                           999999999,
                           1714552200'000000000,
                           1714552200'100000000,
                           1714552200'123456789,
                           -1,
                           -86400'000000001,
                           4102444799'999999999};
  const int offsets[] = {0, 3600, -12600, 19800, -36000};
  for (int64_t t : times) {
    for (int off : offsets) {
      base::Timestamp ts = At(t, off);
      std::string got;
      internal::AppendTime(got, ts, internal::Fraction::kNano);
      EXPECT_EQ(got, base::FormatRFC3339Nano(ts)) << t << " " << off;
    }
  }
  std::string millis;
  internal::AppendTime(millis, At(1714552200'120999999, 0), internal::Fraction::kMillis);
  EXPECT_EQ(millis, "2024-05-01T08:30:00.120Z");
  millis.clear();
  internal::AppendTime(millis, At(1714552200'000000000, -12600), internal::Fraction::kMillis);
  EXPECT_EQ(millis, "2024-05-01T05:00:00.000-03:30");
}

TEST(TimeFormat, LocalOffsetFollowsSummerTime) {
  // Winter and summer in Berlin, and the minutes around the spring change.
  const int64_t secs[] = {1704067200, 1719792000, 1711846740, 1711846800, 1711846799};
  for (int64_t s : secs) {
    base::SysTime t{seconds(s)};
    EXPECT_EQ(internal::LocalTime(t).offset_seconds, base::LocalTimestamp(t).offset_seconds) << s;
    EXPECT_EQ(internal::LocalTime(t).time, t);
  }
  EXPECT_EQ(internal::LocalTime(base::SysTime(seconds(1704067200))).offset_seconds, 3600);
  EXPECT_EQ(internal::LocalTime(base::SysTime(seconds(1719792000))).offset_seconds, 7200);
}

TEST(Catalog, NamesAreUniqueSnakeCaseWithLevels) {
  std::set<std::string_view> seen;
  for (const EventInfo& e : Catalog()) {
    EXPECT_TRUE(seen.insert(e.name).second) << e.name;
    EXPECT_FALSE(e.name.empty());
    for (char c : e.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << e.name;
    EXPECT_NE(e.levels, 0u) << e.name;
    EXPECT_EQ(FindEvent(e.name), &e);
  }
  ASSERT_NE(FindEvent("login_failed"), nullptr);
  EXPECT_TRUE(LoggedAt(*FindEvent("login_failed"), base::Level::kWarn));
  EXPECT_TRUE(LoggedAt(*FindEvent("login_failed"), base::Level::kError));
  EXPECT_FALSE(LoggedAt(*FindEvent("login"), base::Level::kWarn));
  EXPECT_EQ(FindEvent("engine message"), nullptr);
}

}  // namespace
}  // namespace varuzozor::logbuf
