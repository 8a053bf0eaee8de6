/*
 * Turns operations on an FS into web answers: paged listings, downloads, zip streams and uploads.
 * Downloads and zips return a Response whose source is pulled for bytes after the function has
 * returned, so its hold keeps the open file or the zip walk alive, and destructors settle what was
 * cut short. Uploads run the other way: Upload opens the file and hands back a sink, which takes
 * Write calls and then one Finish. FS failures that can still get an answer of their own go
 * through FsError, which maps them to a status and a sentence.
 */
#include "web/files.h"

#include <zlib.h>

#include <boost/json.hpp>
#include <charconv>
#include <cstring>
#include <ctime>

#include "base/json.h"
#include "base/timefmt.h"
#include "vfs/usage.h"

namespace varuzozor::web {

namespace json = boost::json;

namespace {

// The root, given as "" or "/", must not yield a double slash: both give "/a", while "/docs" gives
// "/docs/a".
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == "/") return "/" + name;
  return dir + "/" + name;
}

int64_t UnixSeconds(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// HTTP dates are in GMT and whole seconds, hence gmtime_r: time zero gives "Thu, 01 Jan 1970
// 00:00:00 GMT".
std::string HttpDate(base::SysTime t) {
  std::time_t s = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Understands the one form HttpDate writes. For other forms it returns nothing, and Download then
// sees no date condition. timegm reads the fields as UTC, where mktime would apply the local zone.
std::optional<int64_t> ParseHttpDate(std::string_view v) {
  std::tm tm{};
  std::string s(v);
  if (strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

// Takes the whole string as a number or nothing: "12x" fails because the parse stops before the
// end, "" and overflowing values because from_chars reports an error. Negative values are refused
// too.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Joins size and modification time in nanoseconds, both in hex, so a change of either gives a new
// tag: 255 bytes, modified one second after the epoch, give "ff-3b9aca00", quotes included.
std::string ETagOf(const vfs::FileInfo& fi) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(fi.mtime.time_since_epoch());
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(fi.size),
                static_cast<unsigned long long>(ns.count()));
  return buf;
}

// Compares weakly, as If-None-Match wants: a leading W/ is dropped from each listed tag. Splitting
// at commas cannot cut a tag made by ETagOf, which holds only hex digits, a dash and quotes.
bool EtagMatches(std::string_view list, const std::string& etag) {
  if (list == "*") return true;
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t comma = list.find(',', pos);
    std::string_view one =
        list.substr(pos, comma == std::string_view::npos ? list.npos : comma - pos);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == etag) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

// Closes the file once the answer is done with it; a body cut short is
// recorded as the transfer's failure.
struct Reading {
  std::shared_ptr<vfs::File> file;
  bool whole = false;
  Done done;
  // The failure is reported before Close. done runs only for a whole body, so answers that send no
  // file bytes set whole and clear done. file must be set before the object dies, since it is used
  // unchecked.
  ~Reading() {
    if (!whole) file->TransferError(base::Error("the client did not take the whole file"));
    (void)file->Close();
    if (whole && done) done();
  }
};

}  // namespace

// The first match wins, so an error that fits several checks gets the answer of the earliest. An
// unknown one becomes a 500 that gives no detail.
Response FsError(const base::Status& s) {
  if (base::Is(s, vfs::kErrUploadRejected)) {
    // The file is fine as a request but its content was refused; the reason
    // (the scan's verdict) is what the other protocols tell their clients.
    std::string m = s.message();
    // Drops whatever precedes these words: "put /a: upload rejected: x" becomes "upload rejected:
    // x".
    std::size_t at = m.find("upload rejected");
    return ErrorResponse(422, at == std::string::npos ? "upload rejected" : m.substr(at));
  }
  if (vfs::IsPermission(s)) return ErrorResponse(403, "You do not have the right to do that.");
  if (vfs::IsNotExist(s)) return ErrorResponse(404, "No such file or folder.");
  if (base::Is(s, vfs::kErrQuotaExceeded)) {
    return ErrorResponse(507, "The storage quota of the account is used up.");
  }
  if (base::Is(s, vfs::kErrFileTooLarge)) {
    return ErrorResponse(413, "The file is larger than the upload limit.");
  }
  if (base::Is(s, vfs::kErrTooManyOpenFiles)) {
    return ErrorResponse(503, "Too many files are open at once; try again.");
  }
  switch (base::ErrnoOf(s)) {
    case EEXIST:
      return ErrorResponse(409, "A file or folder of that name exists.");
    case ENOTEMPTY:
      return ErrorResponse(409, "The folder is not empty.");
    case EISDIR:
      return ErrorResponse(409, "That is a folder.");
    case ENOTDIR:
      return ErrorResponse(409, "That is not a folder.");
    case EINVAL:
    case ENAMETOOLONG:
    case EXDEV:
      return ErrorResponse(400, "That name or path can't be used.");
    case ENOSPC:
    case EDQUOT:
      return ErrorResponse(507, "There is no room left.");
    default:
      break;
  }
  if (base::Is(s, vfs::kErrPathEscapes)) return ErrorResponse(403, "That path leads outside.");
  return ErrorResponse(500, "The operation failed.");
}

// Trailing slashes go first, so "/a/b/" gives "b"; "/" and "" give "".
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Gives the name twice, for clients with and without support for the extended form: "é.txt"
// becomes "__.txt" in filename and %C3%A9.txt in filename*.
std::string Disposition(const std::string& name) {
  std::string ascii, enc;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    // These characters may stand unescaped in the extended form. c is unsigned, so c >> 4 stays
    // within 0 to 15 as an index into kHex.
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
    enc +=
        plain ? std::string(1, static_cast<char>(c)) : std::string{'%', kHex[c >> 4], kHex[c & 15]};
    // A quote, backslash or control byte would break the quoted string or the header line, so it
    // becomes an underscore, as does each non-ASCII byte.
    ascii += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + enc;
}

// Reads the whole folder on each call and cuts one page out of it. With 12000 entries, offset 5000
// and limit 0, the limit becomes 5000, entries 5000 to 9999 are listed and next is 10000. An
// offset past the end gives an empty page without next.
Response List(vfs::FS& fs, const std::string& shown, const std::string& path, int64_t offset,
              int64_t limit) {
  auto entries = fs.ReadDir(path);
  if (!entries.ok()) return FsError(entries.status());
  if (limit <= 0 || limit > kMaxListPage) limit = kMaxListPage;
  json::array out;
  int64_t n = static_cast<int64_t>(entries->size());
  int64_t end = std::min(n, offset + limit);
  for (int64_t i = std::max<int64_t>(offset, 0); i < end; ++i) {
    const vfs::FileInfo& fi = (*entries)[static_cast<std::size_t>(i)];
    bool dir = fi.IsDir();
    int64_t size = fi.size;
    if (fi.IsSymlink()) {
      // Shown as what it leads to inside the home; one that leads outside
      // or nowhere is shown as a plain entry that can't be opened.
      auto st = fs.Stat(Join(path, fi.name));
      // Only kind and size come from the target; the time listed stays the link's own.
      if (st.ok()) {
        dir = st->IsDir();
        size = st->size;
      }
    }
    out.push_back(json::object{{"name", fi.name},
                               {"dir", dir},
                               {"size", dir ? 0 : size},
                               {"mtime", UnixSeconds(fi.mtime)}});
  }
  json::object res{{"path", shown}, {"entries", std::move(out)}, {"total", n}};
  if (end < n) res["next"] = end;
  return JsonResponse(200, base::ToJson(res));
}

// Works in a fixed order: open, conditions, range, then the streaming source. The answers for a
// folder, a 304, a 416 and HEAD set whole and clear done, so they count neither as a broken
// transfer nor as a finished download.
Response Download(std::shared_ptr<vfs::FS> fs, const Request& r, const std::string& path,
                  bool attachment, Done done) {
  auto f = fs->OpenFile(path, O_RDONLY, 0);
  if (!f.ok()) return FsError(f.status());
  // Owns the open file from here on, so every later return closes it.
  auto reading = std::make_shared<Reading>();
  reading->file = *f;
  reading->done = std::move(done);
  if ((*f)->IsDir()) {
    reading->whole = true;
    reading->done = nullptr;
    return ErrorResponse(409, "That is a folder.");
  }
  auto st = (*f)->Stat();
  if (!st.ok()) return FsError(st.status());
  const int64_t size = st->size;
  std::string etag = ETagOf(*st);
  Response w;
  w.Set("ETag", etag);
  w.Set("Last-Modified", HttpDate(st->mtime));
  w.Set("Accept-Ranges", "bytes");
  w.Set("Cache-Control", "private, no-cache");
  w.Set("Content-Type", "application/octet-stream");
  w.Set("X-Content-Type-Options", "nosniff");
  if (attachment) w.Set("Content-Disposition", Disposition(BaseName(path)));
  // Conditional requests: If-None-Match wins over If-Modified-Since.
  std::string_view inm = r.Header("if-none-match");
  bool not_modified = false;
  if (!inm.empty()) {
    not_modified = EtagMatches(inm, etag);
  } else if (auto ims = ParseHttpDate(r.Header("if-modified-since"))) {
    // The header carries whole seconds, so the file's time is cut to seconds too; otherwise a file
    // modified at 10.5 s would look newer than the 10 s its client was told.
    not_modified = UnixSeconds(st->mtime) <= *ims;
  }
  if (not_modified) {
    reading->whole = true;
    reading->done = nullptr;
    w.status = 304;
    return w;
  }
  // Both ends are inclusive, as in Content-Range.
  int64_t first = 0, last = size - 1;
  std::string_view range = r.Header("range");
  std::string_view if_range = r.Header("if-range");
  // If-Range must equal the current tag or date exactly. Otherwise the range is dropped and the
  // whole file is sent, so that a client does not join pieces of two versions.
  if (!if_range.empty() && if_range != etag && if_range != HttpDate(st->mtime)) range = {};
  // Several ranges in one header are not served piecewise; they get the whole file with 200.
  if (range.starts_with("bytes=") && range.find(',') == std::string_view::npos) {
    std::string_view ranges = range.substr(6);
    std::size_t dash = ranges.find('-');
    bool ok = dash != std::string_view::npos;
    // A suffix counts from the end: "bytes=-200" of 1000 bytes gives 800 to 999. One longer than
    // the file starts at 0.
    if (ok && dash == 0) {
      auto n = ParseInt(ranges.substr(1));
      ok = n.has_value() && *n > 0;
      if (ok) first = std::max<int64_t>(0, size - *n);
    } else if (ok) {
      auto a = ParseInt(ranges.substr(0, dash));
      ok = a.has_value();
      if (ok) first = *a;
      // With nothing after the dash, last stays at the end of the file. An end beyond it is
      // clipped: "bytes=900-2000" of 1000 bytes gives 900 to 999, a length of 100.
      if (ok && dash + 1 < ranges.size()) {
        auto b = ParseInt(ranges.substr(dash + 1));
        ok = b.has_value() && *b >= first;
        if (ok) last = std::min(last, *b);
      }
    }
    // A well-formed range on an empty file ends here too, since first is at least 0.
    if (ok && first >= size) {
      reading->whole = true;
      reading->done = nullptr;
      Response bad = ErrorResponse(416, "The range is outside the file.");
      bad.Set("Content-Range", "bytes */" + std::to_string(size));
      return bad;
    }
    if (ok) {
      w.status = 206;
      w.Set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                 std::to_string(size));
    } else {
      // A malformed range such as "bytes=5-2" is ignored and the whole file sent; first may
      // already hold 5, so both ends are put back.
      first = 0;
      last = size - 1;
    }
  }
  const int64_t length = size == 0 ? 0 : last - first + 1;
  w.length = length;
  w.flow = fs->flow();
  w.hold = reading;
  if (r.method == "HEAD") {
    reading->whole = true;
    reading->done = nullptr;
  }
  // Shared, so that copies of the source advance one position.
  auto pos = std::make_shared<int64_t>(first);
  const int64_t end = first + length;
  w.source = [reading, pos, end](char* buf, std::size_t cap) -> base::Result<std::size_t> {
    // While streaming, whole is set only by the call that finds nothing left, so the reader must
    // pull once more after the last byte for done to run.
    if (*pos >= end) {
      reading->whole = true;
      return std::size_t{0};
    }
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(cap, end - *pos));
    auto n = reading->file->ReadAt(std::span<char>(buf, want), *pos);
    if (!n.ok()) return n.status();
    // Zero would tell the reader that the body is finished, yet w.length promised more, so an
    // early end has to be an error.
    if (*n == 0) return base::Error("the file became shorter while it was sent");
    *pos += static_cast<int64_t>(*n);
    return *n;
  };
  return w;
}

// ---- zip -----------------------------------------------------------------

namespace {

// Zip fields are little-endian, low byte first: Put32 of 0x04034b50 writes 50 4B 03 04.
void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}
void Put64(std::string& s, uint64_t v) {
  Put32(s, static_cast<uint32_t>(v));
  Put32(s, static_cast<uint32_t>(v >> 32));
}

// What the central directory needs to know about an entry later; offset is where its local header
// starts in the stream.
struct ZipEntry {
  std::string name;  // inside the zip, "/" after a folder
  uint64_t offset = 0;
  uint32_t crc = 0;
  uint64_t size = 0;
  uint16_t time = 0, date = 0;
  bool dir = false;
};

// Writes one zip entry after the other as the client takes the bytes: the
// folders are walked as they are reached, each file read piece by piece, and
// only the central directory (a few dozen bytes an entry) is kept.
class ZipWriter {
 public:
  ZipWriter(std::shared_ptr<vfs::FS> fs, std::vector<std::string> paths, Done done)
      : fs_(std::move(fs)), done_(std::move(done)) {
    // Pushed in reverse because Next takes from the back, so entries come out in the given order.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) todo_.push_back({*it, BaseName(*it)});
  }
  ~ZipWriter() {
    if (file_) {
      file_->TransferError(base::Error("the client did not take the whole zip file"));
      (void)file_->Close();
    }
  }

  // Hands out one piece a call: queued headers first, then bytes of the open file, then whatever
  // the next step of the walk queues. A step may queue nothing, as for a vanished file, so the
  // loop runs until there are bytes, an error or the end. cap must be above zero, because a read
  // of zero is taken as the end of the file.
  base::Result<std::size_t> Fill(char* buf, std::size_t cap) {
    for (;;) {
      if (out_pos_ < out_.size()) {
        std::size_t n = std::min(cap, out_.size() - out_pos_);
        std::memcpy(buf, out_.data() + out_pos_, n);
        out_pos_ += n;
        return n;
      }
      out_.clear();
      out_pos_ = 0;
      if (finished_) {
        // Every byte, central directory included, has been handed out by now. Clearing done_ keeps
        // a further call from running it twice.
        if (done_) {
          done_();
          done_ = nullptr;
        }
        return std::size_t{0};
      }
      if (file_) {
        // Straight from the file into the answer.
        auto n = file_->ReadAt(std::span<char>(buf, cap), file_pos_);
        if (!n.ok()) return n.status();
        if (*n > 0) {
          // Checksum and offset_ follow the bytes actually read, so the entry stays consistent if
          // the file grows or shrinks after Stat.
          cur_.crc = static_cast<uint32_t>(
              crc32(cur_.crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(*n)));
          file_pos_ += static_cast<int64_t>(*n);
          offset_ += *n;
          return *n;
        }
        base::Status closed = file_->Close();
        file_.reset();
        // A failing close stops the zip here, before the entry is completed.
        VZ_RETURN_IF_ERROR(closed);
        EndEntry();
        continue;
      }
      if (todo_.empty()) {
        Finish();
        continue;
      }
      VZ_RETURN_IF_ERROR(Next());
    }
  }

 private:
  struct Todo {
    std::string path;  // client path
    std::string name;  // name in the zip
  };

  // Takes one path off the stack. A folder queues its own entry and pushes its children; a file
  // queues its header and leaves file_ open for Fill to read.
  base::Status Next() {
    Todo t = std::move(todo_.back());
    todo_.pop_back();
    auto st = fs_->Stat(t.path);
    if (!st.ok()) {
      if (vfs::IsNotExist(st.status())) return base::OkStatus();  // gone meanwhile
      return st.status();
    }
    if (entries_.size() >= kMaxZipEntries) return base::Error("too many entries for one zip file");
    if (st->IsDir()) {
      auto list = fs_->ReadDir(t.path);
      if (!list.ok()) return list.status();
      // An entry of its own keeps even an empty folder in the zip. The listing is read first, so a
      // refused folder queues nothing.
      BeginEntry(t.name + "/", *st, true);
      EndEntry();
      for (auto it = list->rbegin(); it != list->rend(); ++it) {
        if (it->IsDir() || it->IsRegular()) {
          todo_.push_back({Join(t.path, it->name), t.name + "/" + it->name});
        }
      }
      return base::OkStatus();
    }
    if (!st->IsRegular()) return base::OkStatus();
    auto f = fs_->OpenFile(t.path, O_RDONLY, 0);
    if (!f.ok()) return f.status();
    file_ = *f;
    file_pos_ = 0;
    BeginEntry(t.name, *st, false);
    return base::OkStatus();
  }

  void BeginEntry(std::string name, const vfs::FileInfo& fi, bool dir) {
    cur_ = ZipEntry{};
    cur_.name = std::move(name);
    cur_.offset = offset_;
    cur_.dir = dir;
    std::time_t s = static_cast<std::time_t>(UnixSeconds(fi.mtime));
    std::tm tm{};
    localtime_r(&s, &tm);
    // Zip dates count from 1980 and cannot hold a smaller year, so earlier times become 1 January
    // 1980.
    if (tm.tm_year < 80) tm = std::tm{0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};
    // Seconds are kept in steps of two: 13:30:10 gives 13 << 11 | 30 << 5 | 5 = 27589.
    cur_.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    cur_.date =
        static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    std::string h;
    Put32(h, 0x04034b50);
    Put16(h, 45);
    Put16(h, 0x0808);  // sizes in the descriptor; UTF-8 names
    Put16(h, 0);       // stored
    Put16(h, cur_.time);
    Put16(h, cur_.date);
    // Checksum and sizes are unknown until the data has passed. All ones in the 32-bit sizes point
    // to the zip64 extra field, which takes 4 + 16 = 20 bytes and holds zeros here.
    Put32(h, 0);
    Put32(h, 0xffffffff);
    Put32(h, 0xffffffff);
    Put16(h, static_cast<uint32_t>(cur_.name.size()));
    Put16(h, 20);
    h += cur_.name;
    Put16(h, 0x0001);
    Put16(h, 16);
    Put64(h, 0);
    Put64(h, 0);
    Emit(h);
    cur_.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  }

  void EndEntry() {
    // What was written since the header began, less the header: 30 fixed bytes, the name and the
    // 20-byte extra field. "a.txt" with 3 bytes, starting at 0, leaves offset_ at 58, and 58 - 30
    // - 5 - 20 = 3. This must come before Emit, which moves offset_.
    cur_.size = offset_ - cur_.offset - 30 - cur_.name.size() - 20;
    std::string d;
    Put32(d, 0x08074b50);
    Put32(d, cur_.crc);
    // Written twice because stored data has equal packed and unpacked sizes; 8 bytes each, to
    // match the zip64 field in the header.
    Put64(d, cur_.size);
    Put64(d, cur_.size);
    Emit(d);
    entries_.push_back(std::move(cur_));
  }

  // Queues the central directory and the end records, once the walk is done. Fill then drains out_
  // before it reports the end.
  void Finish() {
    uint64_t cd_start = offset_;
    for (const ZipEntry& e : entries_) {
      std::string c;
      Put32(c, 0x02014b50);
      Put16(c, (3 << 8) | 45);
      Put16(c, 45);
      Put16(c, 0x0808);
      Put16(c, 0);
      Put16(c, e.time);
      Put16(c, e.date);
      Put32(c, e.crc);
      // Sizes and offset are deferred to the zip64 field below, whose 4 + 24 = 28 bytes hold them
      // in the order the format fixes.
      Put32(c, 0xffffffff);
      Put32(c, 0xffffffff);
      Put16(c, static_cast<uint32_t>(e.name.size()));
      Put16(c, 28);
      Put16(c, 0);
      Put16(c, 0);
      Put16(c, 0);
      // The high half carries the Unix mode, which the 3 for Unix in the version field announces;
      // 0x10 is the DOS folder bit.
      Put32(c, e.dir ? ((040755u << 16) | 0x10) : (0100644u << 16));
      Put32(c, 0xffffffff);
      c += e.name;
      Put16(c, 0x0001);
      Put16(c, 24);
      Put64(c, e.size);
      Put64(c, e.size);
      Put64(c, e.offset);
      Emit(c);
    }
    uint64_t cd_size = offset_ - cd_start;
    uint64_t eocd64 = offset_;
    std::string z;
    Put32(z, 0x06064b50);
    // The record's size without its first 12 bytes: 56 - 12 = 44.
    Put64(z, 44);
    Put16(z, (3 << 8) | 45);
    Put16(z, 45);
    Put32(z, 0);
    Put32(z, 0);
    Put64(z, entries_.size());
    Put64(z, entries_.size());
    Put64(z, cd_size);
    Put64(z, cd_start);
    // The locator tells readers where the zip64 end record starts. The classic end record after it
    // holds all ones, which sends them to that record.
    Put32(z, 0x07064b50);
    Put32(z, 0);
    Put64(z, eocd64);
    Put32(z, 1);
    Put32(z, 0x06054b50);
    Put16(z, 0);
    Put16(z, 0);
    Put16(z, 0xffff);
    Put16(z, 0xffff);
    Put32(z, 0xffffffff);
    Put32(z, 0xffffffff);
    Put16(z, 0);
    Emit(z);
    finished_ = true;
  }

  // offset_ moves when bytes are queued, not when they are sent, so it is the position of whatever
  // is queued next. File data bypasses this method, and Fill counts it itself.
  void Emit(const std::string& s) {
    out_ += s;
    offset_ += s.size();
  }

  std::shared_ptr<vfs::FS> fs_;
  Done done_;
  std::vector<Todo> todo_;
  std::vector<ZipEntry> entries_;
  ZipEntry cur_;
  std::shared_ptr<vfs::File> file_;
  int64_t file_pos_ = 0;
  uint64_t offset_ = 0;
  std::string out_;
  std::size_t out_pos_ = 0;
  bool finished_ = false;
};

}  // namespace

// Only the given paths are checked here; an error deeper in a folder surfaces in Fill and breaks
// off the stream. No length is set, as the size is unknown until the walk ends.
Response Zip(std::shared_ptr<vfs::FS> fs, std::vector<std::string> paths, std::string name,
             Done done) {
  // The first entry is looked at now, so that a refusal or a missing folder
  // gets its own answer instead of a cut zip file.
  for (const std::string& p : paths) {
    auto st = fs->Stat(p);
    if (!st.ok()) return FsError(st.status());
    if (st->IsDir()) {
      auto l = fs->ReadDir(p);
      if (!l.ok()) return FsError(l.status());
    }
  }
  auto zip = std::make_shared<ZipWriter>(fs, std::move(paths), std::move(done));
  Response w;
  w.Set("Content-Type", "application/zip");
  w.Set("Content-Disposition", Disposition((name.empty() ? "files" : name) + ".zip"));
  w.Set("Cache-Control", "no-store");
  w.flow = fs->flow();
  w.hold = zip;
  w.source = [zip](char* buf, std::size_t cap) { return zip->Fill(buf, cap); };
  return w;
}

// ---- uploads -------------------------------------------------------------

namespace {

class UploadSink final : public Sink {
 public:
  UploadSink(std::shared_ptr<vfs::FS> fs, std::shared_ptr<vfs::File> f, std::string path,
             int64_t pos, std::function<void(int64_t)> done, bool created)
      : fs_(std::move(fs)),
        file_(std::move(f)),
        path_(std::move(path)),
        pos_(pos),
        done_(std::move(done)),
        created_(created) {}
  ~UploadSink() override {
    if (file_) (void)file_->Close();
  }

  // The error is kept as well as returned, so that Finish can answer with the real cause.
  base::Status Write(std::string_view data) override {
    auto n = file_->WriteAt(data, pos_);
    if (!n.ok()) {
      err_ = n.status();
      return err_;
    }
    pos_ += static_cast<int64_t>(*n);
    return base::OkStatus();
  }

  // To be called once and after the last Write, since it gives up the file. A write error takes
  // precedence over a broken-off body, and that over a failing Close, whose error still reaches
  // the client as a refusal.
  Response Finish(bool complete) override {
    if (!complete) {
      file_->TransferError(err_.ok() ? base::Error("the upload broke off") : err_);
    }
    base::Status closed = file_->Close();
    file_.reset();
    if (!err_.ok()) return FsError(err_);
    if (!complete) return ErrorResponse(400, "The upload broke off.");
    if (!closed.ok()) return FsError(closed);
    // pos_ is the end position, not the bytes of this request: 500 bytes resumed at 1000 report
    // 1500.
    if (done_) done_(pos_);
    return JsonResponse(created_ ? 201 : 200,
                        base::ToJson(json::object{{"path", path_}, {"size", pos_}}));
  }

  rate::Flow* flow() override { return fs_->flow(); }

 private:
  std::shared_ptr<vfs::FS> fs_;
  std::shared_ptr<vfs::File> file_;
  std::string path_;
  int64_t pos_;
  std::function<void(int64_t)> done_;
  bool created_;
  base::Status err_;
};

}  // namespace

// On each error return refusal holds the answer for the client.
base::Result<std::unique_ptr<Sink>> Upload(std::shared_ptr<vfs::FS> fs, const std::string& path,
                                           UploadMode mode, std::function<void(int64_t)> done,
                                           Response& refusal) {
  auto st = fs->Stat(path);
  bool exists = st.ok();
  if (exists && st->IsDir()) {
    refusal = ErrorResponse(409, "That is a folder.");
    return base::Error("folder");
  }
  // Lacking the right to look at the path is no refusal yet; OpenFile decides whether writing is
  // allowed. The file then counts as new.
  if (!exists && !vfs::IsNotExist(st.status()) && !vfs::IsPermission(st.status())) {
    refusal = FsError(st.status());
    return st.status();
  }
  int flags = O_WRONLY | O_CREAT;
  int64_t pos = 0;
  // Tested first, so it overrides resume. O_EXCL makes the open itself fail on an existing file,
  // even one that appeared after Stat.
  if (mode.no_replace) {
    flags |= O_EXCL;
  } else if (mode.resume) {
    // A missing file counts as size 0, so a resume at 0 may start a new one. On a mismatch the
    // answer carries the actual size for the client to go on from.
    int64_t have = exists ? st->size : 0;
    if (mode.offset != have) {
      refusal = JsonResponse(
          409, base::ToJson(json::object{
                   {"error", "The offset is not the size of the file; resume from the size."},
                   {"size", have}}));
      return base::Error("offset");
    }
    pos = have;
  } else {
    flags |= O_TRUNC;
  }
  auto f = fs->OpenFile(path, flags, 0644);
  if (!f.ok()) {
    refusal = FsError(f.status());
    return f.status();
  }
  return std::unique_ptr<Sink>(
      new UploadSink(std::move(fs), std::move(*f), path, pos, std::move(done), !exists));
}

}  // namespace varuzozor::web
