// The JSON forms of the cluster's records, node IDs and the default clock.
#include <time.h>

#include <boost/json/object.hpp>

#include "base/encoding.h"
#include "base/random.h"
#include "cluster/lease.h"
#include "cluster/records.h"

namespace varuzozor::cluster {

namespace json = boost::json;

Instant SystemNow() {
  timespec ts{};
  // Boot time, unlike the plain monotonic clock, goes on counting while the
  // machine sleeps: a holder that wakes up must see how long it was away.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) ::clock_gettime(CLOCK_MONOTONIC, &ts);
  Instant t;
  t.mono = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  t.wall = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return t;
}

std::string NewID() {
  unsigned char b[6];
  if (!base::RandomBytes(b, sizeof b).ok()) {
    // getrandom does not fail for six bytes once the kernel is seeded; the
    // token source aborts rather than hand out a guessable name.
    std::string id = base::RandomToken(12);
    for (char& c : id) c = "0123456789abcdef"[static_cast<unsigned char>(c) % 16];
    return id;
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

namespace {

std::string Stamp(base::SysTime t) { return base::FormatRFC3339Nano(base::UtcTimestamp(t)); }

bool Uint(const json::value& v, uint64_t* out) {
  if (v.is_uint64()) {
    *out = v.get_uint64();
    return true;
  }
  if (v.is_int64() && v.get_int64() >= 0) {
    *out = static_cast<uint64_t>(v.get_int64());
    return true;
  }
  return false;
}

bool Text(const json::value& v, std::string* out) {
  if (!v.is_string()) return false;
  *out = std::string(v.get_string());
  return true;
}

bool Time(const json::value& v, base::SysTime* out) {
  if (!v.is_string()) return false;
  auto t = base::ParseRFC3339(v.get_string());
  if (!t.ok()) return false;
  *out = t->time;
  return true;
}

}  // namespace

json::value Info::ToJson() const {
  json::object o;
  o["id"] = ID;
  o["name"] = Name;
  o["epoch"] = Epoch;
  o["beat"] = Beat;
  if (Released) o["released"] = true;
  o["written"] = Stamp(Written);
  return o;
}

json::value Node::ToJson() const {
  json::object o;
  o["id"] = ID;
  o["name"] = Name;
  o["alive"] = Alive;
  o["role"] = Role;
  o["seen"] = Stamp(Seen);
  return o;
}

json::value NodeFile::ToJson() const {
  json::object o;
  o["id"] = ID;
  o["name"] = Name;
  o["role"] = Role;
  o["beat"] = Beat;
  o["written"] = Stamp(Written);
  return o;
}

// Keys we don't know are skipped, so that a later version may add some
// without making its records look corrupt (which would invite a takeover).
std::optional<Info> DecodeInfo(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  Info info;
  bool id = false, epoch = false, beat = false, written = false;
  for (const auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    const json::value& f = kv.value();
    bool good = true;
    if (k == "id") {
      good = id = Text(f, &info.ID);
    } else if (k == "name") {
      good = Text(f, &info.Name);
    } else if (k == "epoch") {
      good = epoch = Uint(f, &info.Epoch);
    } else if (k == "beat") {
      good = beat = Uint(f, &info.Beat);
    } else if (k == "released") {
      good = f.is_bool();
      if (good) info.Released = f.get_bool();
    } else if (k == "written") {
      good = written = Time(f, &info.Written);
    }
    if (!good) return std::nullopt;
  }
  if (!id || !epoch || !beat || !written || info.ID.empty()) return std::nullopt;
  return info;
}

std::optional<NodeFile> DecodeNodeFile(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  NodeFile n;
  for (const auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    const json::value& f = kv.value();
    bool good = true;
    if (k == "id") {
      good = Text(f, &n.ID);
    } else if (k == "name") {
      good = Text(f, &n.Name);
    } else if (k == "role") {
      good = Text(f, &n.Role);
    } else if (k == "beat") {
      good = Uint(f, &n.Beat);
    } else if (k == "written") {
      good = Time(f, &n.Written);
    }
    if (!good) return std::nullopt;
  }
  if (n.ID.empty()) return std::nullopt;
  return n;
}

}  // namespace varuzozor::cluster
