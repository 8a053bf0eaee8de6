#include "admin/csv.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "base/json.h"

namespace varuzozor::admin {
namespace {

// The column names of the attributes that get a column of their own.
constexpr std::array<std::string_view, 7> kNamed = {"proto", "user",   "remote", "path",
                                                     "target", "bytes", "error"};

// Whether the text begins with a white-space character: the ASCII ones and
// the Unicode spaces (NEL, no-break space, the Z categories).
bool BeginsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  if (c < 0x80) return false;
  uint32_t cp = 0;
  std::size_t len = 0;
  if ((c & 0xE0) == 0xC0) {
    cp = c & 0x1F;
    len = 2;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F;
    len = 3;
  } else {
    return false;  // four-byte runes hold no spaces; invalid bytes are none
  }
  if (s.size() < len) return false;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string InertCell(std::string cell) {
  if (cell.empty()) return cell;
  switch (cell[0]) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      cell.insert(cell.begin(), '\'');
      break;
    default:
      break;
  }
  return cell;
}

void AppendCsvCell(std::string& out, std::string_view cell) {
  if (cell.empty()) return;
  bool quote = cell == "\\." || BeginsWithSpace(cell) ||
               cell.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out.append(cell);
    return;
  }
  out.push_back('"');
  for (char c : cell) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void AppendCsvRow(std::string& out, const CsvRow& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendCsvCell(out, row[i]);
  }
  out.push_back('\n');
}

CsvRow EventCells(const logbuf::Entry& e) {
  using namespace std::chrono;
  CsvRow row;
  // Whole seconds: the formatter leaves out a fraction that is zero.
  base::Timestamp t = e.time;
  t.time = floor<seconds>(t.time);
  row[0] = base::FormatRFC3339Nano(t);
  row[1] = e.level;
  row[2] = e.event;
  logbuf::Attrs rest = e.attrs;
  for (std::size_t i = 0; i < kNamed.size(); ++i) {
    if (const logbuf::Value* v = rest.Find(kNamed[i])) {
      row[3 + i] = v->ToString();
      rest.Erase(kNamed[i]);
    }
  }
  if (!rest.empty()) {
    // Attrs keep their keys in ascending byte order.
    std::string& other = row[10];
    other.push_back('{');
    for (const logbuf::Attr& a : rest) {
      if (other.size() > 1) other.push_back(',');
      base::WriteJsonString(other, a.key);
      other.push_back(':');
      a.value.AppendJson(other);
    }
    other.push_back('}');
  }
  for (std::string& cell : row) cell = InertCell(std::move(cell));
  return row;
}

std::string CsvFileName(const base::Timestamp& now) {
  using namespace std::chrono;
  int64_t secs = floor<seconds>(now.time).time_since_epoch().count() + now.offset_seconds;
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  base::CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "tarnwick-log-%04lld%02u%02u-%02d%02d%02d.csv",
                static_cast<long long>(y), m, d, static_cast<int>(rem / 3600),
                static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60));
  return buf;
}

}  // namespace varuzozor::admin
