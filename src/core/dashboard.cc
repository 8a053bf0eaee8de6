#include "core/dashboard.h"

#include <array>

#include "logbuf/catalog.h"

namespace varuzozor::core {

namespace {

constexpr std::array<std::string_view, 5> kFileEvents = {"upload", "download", "delete", "rename",
                                                         "mkdir"};

std::string TextAttr(const logbuf::Entry& e, std::string_view key) {
  const logbuf::Value* v = e.attrs.Find(key);
  if (v == nullptr || v->kind() != logbuf::Value::Kind::kString) return "";
  return v->text();
}

std::string FormatTime(base::SysTime t) { return base::FormatRFC3339Nano(base::LocalTimestamp(t)); }

}  // namespace

bool IsFileEvent(std::string_view event) {
  for (std::string_view e : kFileEvents) {
    if (e == event) return true;
  }
  return false;
}

int64_t BytesOf(const logbuf::Entry& entry) {
  const logbuf::Value* v = entry.attrs.Find("bytes");
  if (v == nullptr) return 0;
  return v->AsInt64().value_or(0);
}

FileEvent ToFileEvent(const logbuf::Entry& entry) {
  FileEvent f;
  f.Time = entry.time;
  f.Event = entry.event;
  f.Protocol = TextAttr(entry, "proto");
  f.User = TextAttr(entry, "user");
  f.Path = TextAttr(entry, "path");
  f.Target = TextAttr(entry, "target");
  f.Bytes = BytesOf(entry);
  return f;
}

boost::json::object ToJson(const Stats& stats) {
  boost::json::object o;
  if (stats.Since) o["since"] = FormatTime(*stats.Since);
  o["uploads"] = stats.Uploads;
  o["downloads"] = stats.Downloads;
  o["bytes_up"] = stats.BytesUp;
  o["bytes_down"] = stats.BytesDown;
  o["failures"] = stats.Failures;
  o["rejected"] = stats.Rejected;
  return o;
}

boost::json::object ToJson(const Totals& totals) {
  auto sum = [](const std::array<int64_t, kProtocols.size()>& by) {
    int64_t n = 0;
    for (int64_t v : by) n += v;
    return n;
  };
  boost::json::object o;
  o["since"] = FormatTime(totals.Since);
  o["uploads"] = totals.Uploads;
  o["downloads"] = totals.Downloads;
  o["bytes_up"] = totals.BytesUp;
  o["bytes_down"] = totals.BytesDown;
  o["failures"] = totals.Failures;
  o["connections"] = sum(totals.Connections);
  o["logins"] = sum(totals.Logins);
  o["login_failures"] = sum(totals.LoginFailures);
  o["bans"] = totals.Bans;
  return o;
}

boost::json::object ToJson(const FileEvent& event) {
  boost::json::object o;
  o["time"] = base::FormatRFC3339Nano(event.Time);
  o["event"] = event.Event;
  if (!event.Protocol.empty()) o["protocol"] = event.Protocol;
  if (!event.User.empty()) o["user"] = event.User;
  o["path"] = event.Path;
  if (!event.Target.empty()) o["target"] = event.Target;
  if (event.Bytes != 0) o["bytes"] = event.Bytes;
  return o;
}

int ProtocolIndex(std::string_view proto) {
  for (std::size_t i = 0; i < kProtocols.size(); ++i) {
    if (kProtocols[i] == proto) return static_cast<int>(i);
  }
  return -1;
}

void Counters::Count(const logbuf::Entry& entry) {
  const std::string& ev = entry.event;
  if (ev == "upload_failed" || ev == "download_failed") {
    // What a failed transfer moved before it failed went over the wire all the same.
    int64_t bytes = BytesOf(entry);
    base::MutexLock l(mu_);
    st_.Failures++;
    totals_.Failures++;
    AddThroughput(entry.time.time, ev == "upload_failed", bytes);
    return;
  }
  if (ev == logbuf::kEventUploadRejected) {
    base::MutexLock l(mu_);
    st_.Rejected++;
    totals_.Rejected++;
    return;
  }
  if (ev == logbuf::kEventBlocked) {
    base::MutexLock l(mu_);
    totals_.Bans++;
    return;
  }
  std::array<int64_t, kProtocols.size()> Totals::*by_proto = nullptr;
  if (ev == logbuf::kEventConnect) by_proto = &Totals::Connections;
  if (ev == logbuf::kEventLogin) by_proto = &Totals::Logins;
  if (ev == logbuf::kEventLoginFailed) by_proto = &Totals::LoginFailures;
  if (by_proto != nullptr) {
    int i = ProtocolIndex(TextAttr(entry, "proto"));
    if (i < 0) return;
    base::MutexLock l(mu_);
    (totals_.*by_proto)[static_cast<std::size_t>(i)]++;
    return;
  }
  bool up = ev == "upload";
  if (!up && ev != "download") return;
  int64_t bytes = BytesOf(entry);
  base::MutexLock l(mu_);
  AddThroughput(entry.time.time, up, bytes);
  if (up) {
    st_.Uploads++;
    st_.BytesUp += bytes;
    totals_.Uploads++;
    totals_.BytesUp += bytes;
  } else {
    st_.Downloads++;
    st_.BytesDown += bytes;
    totals_.Downloads++;
    totals_.BytesDown += bytes;
  }
}

namespace {

int64_t StepOf(base::SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count() /
         kThroughputStep.count();
}

}  // namespace

void Counters::AddThroughput(base::SysTime at, bool up, int64_t bytes) {
  if (bytes <= 0) return;
  const int64_t index = StepOf(at);
  if (index < 0) return;
  Step& s = steps_[static_cast<std::size_t>(index) % kThroughputPoints];
  if (s.index > index) return;  // more than an hour older than what the ring holds
  if (s.index < index) s = Step{index, 0, 0};
  (up ? s.up : s.down) += bytes;
}

std::vector<ThroughputPoint> Counters::Throughput(base::SysTime now) const {
  const int64_t last = StepOf(now);
  const int64_t first = last - static_cast<int64_t>(kThroughputPoints) + 1;
  std::vector<ThroughputPoint> out;
  out.reserve(kThroughputPoints);
  base::MutexLock l(mu_);
  for (int64_t i = first; i <= last; ++i) {
    ThroughputPoint p;
    p.Start = base::SysTime(std::chrono::seconds(i * kThroughputStep.count()));
    if (i >= 0) {
      const Step& s = steps_[static_cast<std::size_t>(i) % kThroughputPoints];
      if (s.index == i) {
        p.BytesUp = s.up;
        p.BytesDown = s.down;
      }
    }
    out.push_back(p);
  }
  return out;
}

boost::json::object ToJson(const std::vector<ThroughputPoint>& points) {
  boost::json::array a;
  for (const ThroughputPoint& p : points) {
    a.push_back(boost::json::object{{"time", FormatTime(p.Start)},
                                    {"bytes_up", p.BytesUp},
                                    {"bytes_down", p.BytesDown}});
  }
  boost::json::object o;
  o["interval_seconds"] = kThroughputStep.count();
  o["points"] = std::move(a);
  return o;
}

void Counters::Reset() {
  base::MutexLock l(mu_);
  st_ = Stats{};
}

Stats Counters::Get() const {
  base::MutexLock l(mu_);
  return st_;
}

Totals Counters::GetTotals() const {
  base::MutexLock l(mu_);
  return totals_;
}

}  // namespace varuzozor::core
