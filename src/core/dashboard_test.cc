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
  Counters counters;
  counters.Count(cases[0].entry);
  counters.Reset();
  EXPECT_EQ(counters.Get().Uploads, 0);
  EXPECT_EQ(counters.Get().BytesUp, 0);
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
