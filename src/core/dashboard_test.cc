#include "core/dashboard.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/json/serialize.hpp>

namespace varuzozor::core {
namespace {

logbuf::Entry Event(std::string name, logbuf::Attrs attrs = {}) {
  logbuf::Entry e;
  e.event = std::move(name);
  e.attrs = std::move(attrs);
  return e;
}

TEST(CountersTest, CountsTransfersAndFailures) {
  using logbuf::Value;
  struct Case {
    logbuf::Entry entry;
    // uploads, downloads, bytes up, bytes down, failures
    std::array<int64_t, 5> want;
  };
  const Case cases[] = {
      {Event("upload", {{"bytes", Value::Int(1024)}}), {1, 0, 1024, 0, 0}},
      {Event("download", {{"bytes", Value::Uint(7)}}), {0, 1, 0, 7, 0}},
      {Event("upload", {{"bytes", Value::Number("12.9")}}), {1, 0, 12, 0, 0}},
      {Event("upload", {{"bytes", Value::String("12")}}), {1, 0, 0, 0, 0}},
      {Event("download"), {0, 1, 0, 0, 0}},
      {Event("upload_failed", {{"bytes", Value::Int(5)}}), {0, 0, 0, 0, 1}},
      {Event("download_failed"), {0, 0, 0, 0, 1}},
      {Event("delete", {{"bytes", Value::Int(5)}}), {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Counters counters;
    counters.Count(c.entry);
    Stats got = counters.Get();
    std::array<int64_t, 5> have = {got.Uploads, got.Downloads, got.BytesUp, got.BytesDown,
                                   got.Failures};
    EXPECT_EQ(have, c.want) << logbuf::ToJson(c.entry);
  }
  // A refused upload is neither an upload nor a failed transfer.
  Counters rejected;
  rejected.Count(Event("upload_rejected", {{"bytes", Value::Int(68)}}));
  EXPECT_EQ(rejected.Get().Rejected, 1);
  EXPECT_EQ(rejected.Get().Uploads + rejected.Get().Failures + rejected.Get().BytesUp, 0);
  EXPECT_EQ(rejected.GetTotals().Rejected, 1);
  Counters counters;
  counters.Count(cases[0].entry);
  counters.Reset();
  EXPECT_EQ(counters.Get().Uploads, 0);
  EXPECT_EQ(counters.Get().BytesUp, 0);
}

// An hour of 10 s steps: each transfer's bytes in the step it ended in,
// failed ones too; steps without one and steps older than an hour are 0.
TEST(CountersTest, ThroughputHistory) {
  using logbuf::Value;
  auto at = [](int64_t s, std::string name, int64_t bytes) {
    logbuf::Entry e = Event(std::move(name), {{"bytes", Value::Int(bytes)}});
    e.time.time = base::SysTime(std::chrono::seconds(s));
    return e;
  };
  const int64_t t0 = 1800000000;  // a step's start
  Counters c;
  c.Count(at(t0 - 3600, "upload", 999));  // an hour before the first step shown
  c.Count(at(t0, "upload", 100));
  c.Count(at(t0 + 9, "download", 7));
  c.Count(at(t0 + 10, "upload_failed", 5));
  c.Count(at(t0 + 25, "delete", 50));
  c.Count(at(t0 + 3590, "download", 3));
  std::vector<ThroughputPoint> p = c.Throughput(base::SysTime(std::chrono::seconds(t0 + 3599)));
  ASSERT_EQ(p.size(), kThroughputPoints);
  EXPECT_EQ(p[0].Start, base::SysTime(std::chrono::seconds(t0)));
  EXPECT_EQ(p[359].Start, base::SysTime(std::chrono::seconds(t0 + 3590)));
  EXPECT_EQ(p[0].BytesUp, 100);
  EXPECT_EQ(p[0].BytesDown, 7);
  EXPECT_EQ(p[1].BytesUp, 5);
  EXPECT_EQ(p[1].BytesDown, 0);
  EXPECT_EQ(p[2].BytesUp + p[2].BytesDown, 0);
  EXPECT_EQ(p[359].BytesDown, 3);
  // Ten seconds later the first step has left the hour; its slot is not shown twice.
  p = c.Throughput(base::SysTime(std::chrono::seconds(t0 + 3600)));
  EXPECT_EQ(p[0].BytesUp, 5);
  EXPECT_EQ(p[358].BytesDown, 3);
  EXPECT_EQ(p[359].BytesUp + p[359].BytesDown, 0);
  // A transfer now takes the ring slot of the step an hour ago afresh.
  c.Count(at(t0 + 3600, "upload", 1));
  p = c.Throughput(base::SysTime(std::chrono::seconds(t0 + 3600)));
  EXPECT_EQ(p[359].BytesUp, 1);
  boost::json::object o = ToJson(p);
  EXPECT_EQ(o.at("interval_seconds"), 10);
  EXPECT_EQ(o.at("points").as_array().size(), 360u);
  EXPECT_EQ(o.at("points").as_array().back().at("bytes_up"), 1);
}

TEST(CountersTest, TotalsCountSessionsByProtocolAndSurviveReset) {
  using logbuf::Value;
  Counters counters;
  auto proto = [](std::string p) { return logbuf::Attrs{{"proto", Value::String(std::move(p))}}; };
  counters.Count(Event("connect", proto("sftp")));
  counters.Count(Event("connect", proto("ftps")));
  counters.Count(Event("connect", proto("ftps")));
  counters.Count(Event("connect", proto("gopher")));  // no series of its own
  counters.Count(Event("connect"));
  counters.Count(Event("login", proto("ftp")));
  counters.Count(Event("login_failed", proto("sftp")));
  counters.Count(Event("login_failed", {{"proto", Value::Int(1)}}));
  counters.Count(Event("blocked", {{"remote", Value::String("192.0.2.7")}}));
  counters.Count(Event("upload", {{"bytes", Value::Int(10)}}));
  counters.Count(Event("download_failed"));
  counters.Reset();
  counters.Count(Event("download", {{"bytes", Value::Int(3)}}));

  Totals t = counters.GetTotals();
  using A = std::array<int64_t, 3>;
  EXPECT_EQ(t.Connections, (A{1, 0, 2}));
  EXPECT_EQ(t.Logins, (A{0, 1, 0}));
  EXPECT_EQ(t.LoginFailures, (A{1, 0, 0}));
  EXPECT_EQ(t.Bans, 1);
  std::array<int64_t, 5> transfers = {t.Uploads, t.Downloads, t.BytesUp, t.BytesDown, t.Failures};
  EXPECT_EQ(transfers, (std::array<int64_t, 5>{1, 1, 10, 3, 1}));
  // The dashboard's figures cover only the run since the reset.
  Stats s = counters.Get();
  EXPECT_EQ(s.Uploads, 0);
  EXPECT_EQ(s.Downloads, 1);
  EXPECT_EQ(s.Failures, 0);
}

TEST(FileEventTest, TakesTextAttributesAndOmitsEmptyOnes) {
  using logbuf::Value;
  logbuf::Entry rename = Event("rename", {{"proto", Value::String("sftp")},
                                          {"user", Value::String("ann")},
                                          {"path", Value::String("/a")},
                                          {"target", Value::String("/b")}});
  rename.time = base::UtcTimestamp(base::SysTime(std::chrono::seconds(1700000000)));
  EXPECT_EQ(boost::json::serialize(ToJson(ToFileEvent(rename))),
            R"({"time":"2023-11-14T22:13:20Z","event":"rename","protocol":"sftp","user":"ann",)"
            R"("path":"/a","target":"/b"})");

  logbuf::Entry mkdir = Event("mkdir", {{"path", Value::String("/d")}, {"user", Value::Int(3)}});
  FileEvent f = ToFileEvent(mkdir);
  EXPECT_EQ(f.User, "");  // not a text value
  EXPECT_EQ(f.Bytes, 0);
  EXPECT_FALSE(ToJson(f).contains("bytes"));

  for (const char* e : {"upload", "download", "delete", "rename", "mkdir"})
    EXPECT_TRUE(IsFileEvent(e));
  for (const char* e : {"upload_failed", "login", ""}) EXPECT_FALSE(IsFileEvent(e));
}

}  // namespace
}  // namespace varuzozor::core
