#include "logbuf/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "base/json.h"
#include "logbuf/format.h"

namespace varuzozor::logbuf {
namespace {

class Capture : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// 2024-05-01T08:30:00.123456789Z; the tests run in Berlin (UTC+2 in May).
const base::SysTime kTime{std::chrono::nanoseconds(1714552200'123456789)};

void Emit(base::Handler& h, base::Level level, std::string_view event,
          std::initializer_list<base::Attr> attrs) {
  h.Handle(
      base::Record{kTime, level, event, std::span<const base::Attr>(attrs.begin(), attrs.size())});
}

TEST(ConsoleHandler, JsonLineShape) {
  auto sink = std::make_shared<Capture>();
  auto h = NewJsonHandler(sink);
  auto session =
      h->WithAttrs(std::vector<base::Attr>{{"proto", "sftp"}, {"remote", "10.0.0.1:22"}});
  Emit(*session, base::Level::kWarn, "login_failed",
       {{"user", "a<b"}, {"n", -3}, {"u", uint64_t{7}}, {"ok", false}});
  Emit(*h, base::Level::kInfo, "stopped", {});
  EXPECT_EQ(
      sink->lines(),
      (std::vector<std::string>{
          R"({"time":"2024-05-01T10:30:00.123456789+02:00","level":"WARN","msg":"login_failed",)"
          R"("proto":"sftp","remote":"10.0.0.1:22","user":"a\u003cb","n":-3,"u":7,"ok":false})"
          "\n",
          R"({"time":"2024-05-01T10:30:00.123456789+02:00","level":"INFO","msg":"stopped"})"
          "\n"}));
  for (const std::string& line : sink->lines()) EXPECT_TRUE(base::ParseJson(line).ok()) << line;
}

TEST(ConsoleHandler, TextLineShape) {
  auto sink = std::make_shared<Capture>();
  auto h = NewTextHandler(sink);
  auto session = h->WithAttrs(std::vector<base::Attr>{{"proto", "ftp"}, {"user", "ctx"}});
  Emit(*session, base::Level::kError, "upload_failed",
       {{"user", "own"}, {"path", "/my file.txt"}, {"bytes", int64_t{0}}, {"error", ""}});
  EXPECT_EQ(sink->lines(),
            (std::vector<std::string>{
                "time=2024-05-01T10:30:00.123+02:00 level=ERROR msg=upload_failed proto=ftp "
                "user=ctx user=own path=\"/my file.txt\" bytes=0 error=\"\"\n"}));
}

TEST(ConsoleHandler, TextQuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"10.0.0.1:2222", "10.0.0.1:2222"},
      {"/a/b-c_d.txt", "/a/b-c_d.txt"},
      {"back\\slash", "back\\slash"},
      {"<&>", "<&>"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"nl\n", "\"nl\\n\""},
      {"\x01", "\"\\x01\""},
      {"bad\xff", "\"bad\\xff\""},
      {"nb\xc2\xa0sp", "\"nb\xc2\xa0sp\""},
      {"zw\xe2\x80\x8bsp", "\"zw\xe2\x80\x8bsp\""},
  };
  for (const Case& c : cases) {
    std::string got;
    internal::AppendTextValue(got, c.in);
    EXPECT_EQ(got, c.out) << c.in;
  }
  // Keys and the event name follow the same rule.
  auto sink = std::make_shared<Capture>();
  auto h = NewTextHandler(sink);
  Emit(*h, base::Level::kInfo, "engine said hi", {{"a key", "v"}});
  EXPECT_EQ(sink->lines().at(0),
            "time=2024-05-01T10:30:00.123+02:00 level=INFO msg=\"engine said hi\" \"a key\"=v\n");
}

TEST(ConsoleHandler, LevelsAndDerivedHandlers) {
  auto sink = std::make_shared<Capture>();
  auto h = NewJsonHandler(sink);
  EXPECT_FALSE(h->Enabled(base::Level::kDebug));
  EXPECT_TRUE(h->Enabled(base::Level::kInfo));
  EXPECT_TRUE(h->Enabled(base::Level::kError));
  auto warn_only = NewTextHandler(sink, base::Level::kWarn);
  EXPECT_FALSE(warn_only->Enabled(base::Level::kInfo));
  EXPECT_TRUE(warn_only->WithAttrs({})->Enabled(base::Level::kWarn));

  // A derived handler leaves its parent unchanged.
  auto a = h->WithAttrs(std::vector<base::Attr>{{"proto", "sftp"}});
  auto b = a->WithAttrs(std::vector<base::Attr>{{"user", "bob"}});
  Emit(*a, base::Level::kInfo, "connect", {});
  Emit(*b, base::Level::kInfo, "login", {});
  std::vector<std::string> lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("msg":"connect","proto":"sftp"})"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("msg":"login","proto":"sftp","user":"bob"})"), std::string::npos)
      << lines[1];
}

TEST(ConsoleHandler, ChosenByName) {
  auto sink = std::make_shared<Capture>();
  ASSERT_TRUE(NewConsoleHandler("json", sink).ok());
  ASSERT_TRUE(NewConsoleHandler("text", sink).ok());
  auto bad = NewConsoleHandler("xml", sink);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "-log: \"xml\" is not \"json\" or \"text\"");
}

TEST(ConsoleHandler, FdSinkWritesWholeLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto sink = FdSink(fds[1]);
  sink->Write("one\n");
  sink->Write("two\n");
  close(fds[1]);
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "one\ntwo\n");
}

}  // namespace
}  // namespace varuzozor::logbuf
