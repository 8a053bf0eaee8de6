// The export's cell rules, one table each, and whole rows of events.
#include "admin/csv.h"

#include <gtest/gtest.h>

#include <chrono>

namespace varuzozor::admin {
namespace {

using logbuf::Attrs;
using logbuf::Entry;
using logbuf::Value;

TEST(CsvTest, FormulaGuard) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {Case{"=SUM(A1)", "'=SUM(A1)"}, Case{"+1", "'+1"}, Case{"-5", "'-5"},
                        Case{"@cmd", "'@cmd"}, Case{"\tx", "'\tx"}, Case{"\rx", "'\rx"},
                        Case{"", ""}, Case{"a=b", "a=b"}, Case{"'=x", "'=x"},
                        Case{" =x", " =x"}, Case{"\n=x", "\n=x"}}) {
    EXPECT_EQ(InertCell(c.in), c.want) << c.in;
  }
}

TEST(CsvTest, Quoting) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{"plain", "plain"},
           Case{"a,b", "\"a,b\""},
           Case{"say \"hi\"", "\"say \"\"hi\"\"\""},
           Case{"a\nb", "\"a\nb\""},
           Case{"a\rb", "\"a\rb\""},
           Case{" lead", "\" lead\""},
           Case{"\tlead", "\"\tlead\""},
           Case{"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},        // no-break space
           Case{"\xe3\x80\x80ideo", "\"\xe3\x80\x80ideo\""},  // ideographic space
           Case{"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // é is no space
           Case{"trail ", "trail "},
           Case{"\\.", "\"\\.\""},
           Case{"\\.x", "\\.x"},
           Case{"'=a,b", "\"'=a,b\""},
       }) {
    std::string out;
    AppendCsvCell(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

Entry At(std::string event, Attrs attrs, int offset_seconds = 0) {
  using namespace std::chrono;
  // 2026-12-16T22:04:05.123456789Z
  base::SysTime t{seconds(1797458645) + nanoseconds(123456789)};
  return Entry{7, base::Timestamp{t, offset_seconds}, "INFO", std::move(event), std::move(attrs)};
}

std::string Row(const Entry& e) {
  std::string out;
  AppendCsvRow(out, EventCells(e));
  return out;
}

TEST(CsvTest, EventRows) {
  struct Case {
    const char* name;
    Entry entry;
    std::string want;
  };
  const Case cases[] = {
      {"no attributes", At("server_started", {}), "2026-12-16T22:04:05Z,INFO,server_started,,,,,,,,\n"},
      {"own offset, whole seconds",
       At("login", {{"user", Value::String("bob")}}, 2 * 3600),
       "2026-12-17T00:04:05+02:00,INFO,login,,bob,,,,,,\n"},
      {"named columns in order, numbers in decimal",
       At("upload", {{"bytes", Value::Uint(1234)},
                     {"path", Value::String("/in/a.txt")},
                     {"proto", Value::String("sftp")},
                     {"remote", Value::String("192.0.2.7:5000")},
                     {"user", Value::String("bob")},
                     {"target", Value::String("/in/b.txt")},
                     {"error", Value::String("disk full")}}),
       "2026-12-16T22:04:05Z,INFO,upload,sftp,bob,192.0.2.7:5000,/in/a.txt,/in/b.txt,1234,disk "
       "full,\n"},
      {"the rest as JSON with sorted keys",
       At("login_failed", {{"user", Value::String("bob")},
                           {"reason", Value::String("wrong password")},
                           {"attempt", Value::Int(3)},
                           {"html", Value::String("<b>&")}}),
       "2026-12-16T22:04:05Z,INFO,login_failed,,bob,,,,,,"
       "\"{\"\"attempt\"\":3,\"\"html\"\":\"\"\\u003cb\\u003e\\u0026\"\",\"\"reason\"\":\"\"wrong "
       "password\"\"}\"\n"},
      {"formula in user, with a comma",
       At("login", {{"user", Value::String("=HYPERLINK(\"x\",\"y\")")}}),
       "2026-12-16T22:04:05Z,INFO,login,,\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\",,,,,,\n"},
      {"negative bytes are guarded too",
       At("download", {{"bytes", Value::Int(-5)}}),
       "2026-12-16T22:04:05Z,INFO,download,,,,,,'-5,,\n"},
      {"a number read back from a file",
       At("upload", {{"bytes", Value::Number("18446744073709551615")}}),
       "2026-12-16T22:04:05Z,INFO,upload,,,,,,18446744073709551615,,\n"},
      {"line breaks stay inside one quoted cell",
       At("command_failed", {{"error", Value::String("exit 1\nstderr: boom")}}),
       "2026-12-16T22:04:05Z,INFO,command_failed,,,,,,,\"exit 1\nstderr: boom\",\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Row(c.entry), c.want) << c.name;
}

TEST(CsvTest, HeaderRow) {
  EXPECT_EQ(kCsvHeader, "time,level,event,proto,user,remote,path,target,bytes,error,other\n");
}

TEST(CsvTest, FileNameUsesTheLocalClock) {
  using namespace std::chrono;
  struct Case {
    int64_t unix;
    int offset;
    std::string want;
  };
  for (const Case& c : {Case{1797458645, 0, "tarnwick-log-20261216-220405.csv"},
                        Case{1797458645, 2 * 3600, "tarnwick-log-20261217-000405.csv"},
                        Case{1767225600, -3600, "tarnwick-log-20251231-230000.csv"},
                        Case{1709164800, 0, "tarnwick-log-20240229-000000.csv"}}) {
    base::Timestamp t{base::SysTime{seconds(c.unix) + milliseconds(999)}, c.offset};
    EXPECT_EQ(CsvFileName(t), c.want) << c.unix << " " << c.offset;
  }
}

}  // namespace
}  // namespace varuzozor::admin
