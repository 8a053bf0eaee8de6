// The log endpoints behind the real gate, over a real event buffer: paging
// through the newest events, the id check, and the streamed CSV export with
// its pieces, its headers and a log that breaks part way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <regex>

#include "admin/api.h"
#include "admin/csv.h"
#include "admin/handler.h"
#include "admin/test_sign_in.h"
#include "base/password.h"
#include "logbuf/buffer.h"

namespace varuzozor::admin {
namespace {

namespace json = boost::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The cookie and token values are the keys that SetUp registers with the fake sign-in, which gives
// each its role or scope.
const std::pair<std::string, std::string> kViewer{"Cookie", "quellane_session=victor"};
const std::pair<std::string, std::string> kOperator{"Cookie", "quellane_session=alice"};
const std::pair<std::string, std::string> kRead{"Authorization", "Bearer read-token"};

// Requests go straight to the handler without a socket, so a test can hold a Response and pull its
// stream piece by piece.
class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto auth = std::make_shared<testing::FakeSignIn>();
    auth->sessions["alice"] = Session{{}, "alice", "operator", ""};
    auth->sessions["victor"] = Session{{}, "victor", "viewer", ""};
    auth->tokens["read-token"] = TokenGrant{"monitor", "read"};
    HandlerOptions opts;
    opts.config.password_hash = *base::BcryptHash("correct horse", 4);
    opts.sign_in = auth;
    auto h = NewHandler(std::move(opts));
    ASSERT_TRUE(h.ok()) << h.status().message();
    handler_ = std::move(h).value();
    logs_ = logbuf::New(5000);
    // The endpoints and the test share one buffer, so events added later show up in the next
    // request.
    api_.logs = logs_;
    InstallLogs(*handler_, api_);
  }

  void TearDown() override {
    // Only a test that keeps event files sets dir_. The buffer is closed before its directory is
    // removed.
    if (!dir_.empty()) {
      (void)logs_->Close();
      std::filesystem::remove_all(dir_);
    }
  }

  void AddEvents(int n) {
    for (int i = 0; i < n; ++i) {
      logbuf::Entry e;
      // Events are one second apart, and the first has the time that the CSV test looks for.
      e.time = base::UtcTimestamp(base::SysTime(std::chrono::seconds(1797458645 + i)));
      e.level = "INFO";
      e.event = "upload";
      e.attrs.Set("user", logbuf::Value::String("bob"));
      // Ids start at 1 and this number at 0, so in a fresh buffer the event with id 5000 carries
      // 4999 bytes.
      e.attrs.Set("bytes", logbuf::Value::Int(i));
      e.attrs.Set("path", logbuf::Value::String("/in/file-" + std::to_string(i) + ".txt"));
      // Add returns the new id; 0 means that the event was not taken.
      ASSERT_NE(logs_->Add(std::move(e)), 0u);
    }
  }

  // Route comes first because it fills in the path and query that Serve works from. The request is
  // gone once this returns, so a stream pulled later must not refer to it.
  std::unique_ptr<Response> Do(std::string target, Fields headers) {
    Request r;
    r.method = "GET";
    r.target = std::move(target);
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    r.remote = "192.0.2.7:50123";
    auto w = std::make_unique<Response>();
    handler_->Route(r);
    handler_->Serve(*w, r);
    return w;
  }

  // The ids of a log answer, after checking its shape.
  static std::vector<uint64_t> Ids(const Response& w) {
    std::vector<uint64_t> ids;
    // A body that is not JSON, or lacks "entries" or "id", throws here and so fails the test.
    json::value v = json::parse(w.body);
    for (const json::value& e : v.as_object().at("entries").as_array()) {
      ids.push_back(e.as_object().at("id").to_number<uint64_t>());
    }
    return ids;
  }

  // Reads a streamed body to its end, checking the piece sizes.
  static std::string Drain(Response& w) {
    std::string body, piece;
    std::vector<std::size_t> sizes;
    bool more = true;
    while (more) {
      piece.clear();
      more = w.stream(piece);
      if (!piece.empty()) sizes.push_back(piece.size());
      // Appended before `more` is tested again, because the last call may return false and still
      // deliver bytes.
      body += piece;
    }
    // Each piece but the last must be exactly 4096 bytes. Writing i + 1 avoids a subtraction that
    // would wrap around when there are no pieces.
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 4096u) << i;
    if (!sizes.empty()) {
      EXPECT_LE(sizes.back(), 4096u);
    }
    return body;
  }

  // Members are destroyed in reverse order, so the handler goes before the buffer and the Api it
  // was set up with.
  Api api_;
  std::shared_ptr<logbuf::Buffer> logs_;
  std::unique_ptr<Handler> handler_;
  std::string dir_;
};

TEST_F(LogsTest, PagesThroughTheNewestEvents) {
  auto w = Do("/api/logs", {kViewer});
  EXPECT_EQ(w->status, 200);
  EXPECT_EQ(w->body, "{\"entries\":[]}\n");
  EXPECT_EQ(w->headers.Get("Content-Type"), "application/json");

  AddEvents(5000);
  // A zero, missing or empty `after`, or one behind another parameter, must all mean the same:
  // start from the newest page.
  for (std::string target : {"/api/logs?after=0", "/api/logs", "/api/logs?after=",
                             "/api/logs?x=1&after=0"}) {
    w = Do(target, {kViewer});
    ASSERT_EQ(w->status, 200) << target << ": " << w->body;
    std::vector<uint64_t> ids = Ids(*w);
    ASSERT_EQ(ids.size(), 1000u) << target;
    EXPECT_EQ(ids.front(), 4001u) << target;  // the newest 1000, oldest first
    EXPECT_EQ(ids.back(), 5000u) << target;
  }
  w = Do("/api/logs?after=4990", {kRead});
  ASSERT_EQ(w->status, 200);
  // `after` itself is excluded: 4990 gives the ten events from 4991 on.
  EXPECT_EQ(Ids(*w), (std::vector<uint64_t>{4991, 4992, 4993, 4994, 4995, 4996, 4997, 4998,
                                            4999, 5000}));
  EXPECT_NE(w->body.find("\"event\":\"upload\""), std::string::npos);
  // "bytes" leads the attributes although "user" was set first, so the order of setting is not
  // what is written.
  EXPECT_NE(w->body.find("\"attrs\":{\"bytes\":4999,"), std::string::npos) << w->body.substr(0, 300);
  w = Do("/api/logs?after=5000", {kViewer});
  EXPECT_EQ(w->body, "{\"entries\":[]}\n");
  w = Do("/api/logs?after=%34%39%39%39", {kViewer});  // "4999", escaped
  EXPECT_EQ(Ids(*w), std::vector<uint64_t>{5000});
  // The largest 64-bit value is a valid id with nothing after it; one more is refused in the next
  // test.
  w = Do("/api/logs?after=18446744073709551615", {kViewer});
  EXPECT_EQ(w->body, "{\"entries\":[]}\n");
}

TEST_F(LogsTest, AfterMustBeARecordId) {
  // Forms that a lenient number parser would let through: signs, blanks, fractions, hexadecimal,
  // exponents, a value one past 64 bits and broken escapes.
  for (std::string bad : {"-1", "+1", "abc", "%201", "1%20", "1.5", "0x10", "1e3",
                          "18446744073709551616", "%zz", "%3"}) {
    auto w = Do("/api/logs?after=" + bad, {kViewer});
    EXPECT_EQ(w->status, 400) << bad;
    EXPECT_EQ(w->body, "{\"error\":\"after must be a record id\"}\n") << bad;
  }
  // The gate still comes first.
  EXPECT_EQ(Do("/api/logs?after=-1", {})->status, 401);
}

TEST_F(LogsTest, ExportsEveryEventInPieces) {
  AddEvents(300);
  {
    logbuf::Entry e;
    // The time is left unset, so the row expected below is compared from the comma after it.
    e.level = "WARN";
    e.event = "login_failed";
    // A leading "=" could run as a formula in a spreadsheet, so the export must put an apostrophe
    // before it; the comma forces quotes around the field.
    e.attrs.Set("user", logbuf::Value::String("=cmd|'/c calc'!A1,x"));
    // "reason" has no column of its own and ends up as JSON in the last one, with its quotes
    // doubled.
    e.attrs.Set("reason", logbuf::Value::String("unknown user"));
    logs_->Add(std::move(e));
  }
  // A viewer may page through the log but not export it; an operator and a read token may.
  EXPECT_EQ(Do("/api/logs.csv", {kViewer})->status, 403);
  for (const auto& who : {kOperator, kRead}) {
    auto w = Do("/api/logs.csv", {who});
    ASSERT_EQ(w->status, 200) << w->body;
    EXPECT_EQ(w->headers.Get("Content-Type"), "text/csv; charset=utf-8");
    std::string disp(w->headers.Get("Content-Disposition"));
    EXPECT_TRUE(std::regex_match(
        disp, std::regex(R"(attachment; filename="tarnwick-log-\d{8}-\d{6}\.csv")")))
        << disp;
    ASSERT_TRUE(w->stream);
    std::string body = Drain(*w);
    EXPECT_TRUE(w->stream_whole());
    EXPECT_TRUE(body.starts_with(kCsvHeader));
    // One header line, 300 uploads and the failed login.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 302);
    EXPECT_NE(body.find("\n2026-12-16T22:04:05Z,INFO,upload,,bob,,/in/file-0.txt,,0,,\n"),
              std::string::npos);
    EXPECT_TRUE(body.ends_with(
        ",WARN,login_failed,,\"'=cmd|'/c calc'!A1,x\",,,,,,\"{\"\"reason\"\":\"\"unknown "
        "user\"\"}\"\n"))
        << body.substr(body.size() - 200);
  }
}

TEST_F(LogsTest, ExportReadsTheEventFilesAndEndsUnwholeWhenOneBreaks) {
  // An array and not a literal, because mkdtemp writes the final name into it.
  char tmpl[] = "/tmp/vz-logs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  ASSERT_TRUE(logs_->Keep(dir_, {}, 0).ok());
  AddEvents(2000);
  auto w = Do("/api/logs.csv", {kOperator});
  std::string body = Drain(*w);
  EXPECT_TRUE(w->stream_whole());
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 2001);

  // A later file with a line past the reader's limit: the rows before it are
  // sent, and the answer is marked as not whole.
  {
    std::ofstream f(dir_ + "/events-99999999.jsonl");
    // One line of 1,048,586 bytes, 10 more than 1 MiB.
    f << std::string((1 << 20) + 10, 'x');
  }
  w = Do("/api/logs.csv", {kOperator});
  body = Drain(*w);
  // The break comes after the answer has begun, so it is reported here and not by a status. The
  // HTTP server then leaves out the last chunk.
  EXPECT_FALSE(w->stream_whole());
  EXPECT_TRUE(body.starts_with(kCsvHeader));
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 2001);
}

TEST_F(LogsTest, ExportsUnderWayAreBounded) {
  // Enough rows for many pieces, so each export below is still under way after its first.
  AddEvents(3000);
  std::vector<std::unique_ptr<Response>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(Do("/api/logs.csv", {kOperator}));
    ASSERT_EQ(held.back()->status, 200);
    std::string piece;
    ASSERT_TRUE(held.back()->stream(piece));  // started, then left waiting
    EXPECT_EQ(piece.size(), 4096u);
  }
  // Four exports are held open, so a fifth is turned away and told when to try again.
  auto w = Do("/api/logs.csv", {kOperator});
  EXPECT_EQ(w->status, 429);
  EXPECT_EQ(w->headers.Get("Retry-After"), "5");
  // A client that goes away part way frees its place.
  held.pop_back();
  // Destroying the Response destroyed its stream, which gave the place back although that export
  // never reached its end.
  w = Do("/api/logs.csv", {kOperator});
  EXPECT_EQ(w->status, 200);
  std::string body = Drain(*w);
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 3001);
}

}  // namespace
}  // namespace varuzozor::admin
