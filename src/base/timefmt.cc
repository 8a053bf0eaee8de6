#include "base/timefmt.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace varuzozor::base {

namespace {

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Timestamp LocalTimestamp(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  struct tm tm;
  localtime_r(&secs, &tm);
  return Timestamp{t, static_cast<int>(tm.tm_gmtoff)};
}

Timestamp UtcTimestamp(SysTime t) { return Timestamp{t, 0}; }

std::string FormatRFC3339Nano(const Timestamp& ts) {
  using namespace std::chrono;
  int64_t ns = ts.time.time_since_epoch().count() + int64_t{ts.offset_seconds} * 1000000000;
  int64_t secs = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  int64_t frac = ns - secs * 1000000000;
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t sod = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // Written digit by digit: the status and every log line carry times, and
  // printf costs a few thousand instructions each.
  auto put = [](char* p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  std::string out;
  out.reserve(36);
  if (y >= 0 && y <= 9999) {
    char buf[19] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0};
    put(buf, static_cast<uint64_t>(y), 4);
    put(buf + 5, m, 2);
    put(buf + 8, d, 2);
    put(buf + 11, static_cast<uint64_t>(sod / 3600), 2);
    put(buf + 14, static_cast<uint64_t>(sod / 60 % 60), 2);
    put(buf + 17, static_cast<uint64_t>(sod % 60), 2);
    out.append(buf, sizeof buf);
  } else {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                          static_cast<long long>(y), m, d, static_cast<long long>(sod / 3600),
                          static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (frac != 0) {
    char f[10] = {'.'};
    put(f + 1, static_cast<uint64_t>(frac), 9);
    int len = 10;
    while (f[len - 1] == '0') --len;
    out.append(f, static_cast<std::size_t>(len));
  }
  if (ts.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    int off = ts.offset_seconds;
    char z[6] = {off < 0 ? '-' : '+', 0, 0, ':', 0, 0};
    if (off < 0) off = -off;
    put(z + 1, static_cast<uint64_t>(off / 3600 % 100), 2);
    put(z + 4, static_cast<uint64_t>(off / 60 % 60), 2);
    out.append(z, sizeof z);
  }
  return out;
}

Result<Timestamp> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error("parsing time " + std::string(s) + ": not an RFC 3339 time"); };
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) ||
      s[7] != '-' || !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, se)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 59) {
    return bad();
  }
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  std::size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 9) {
        frac += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; a time outside
  // that is no time this program can hold.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return bad();
  return Timestamp{SysTime(std::chrono::nanoseconds(secs * 1000000000 + frac)), offset};
}

// Civil date of a day count since 1970-01-01 (H. Hinnant's algorithm).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

}  // namespace varuzozor::base
