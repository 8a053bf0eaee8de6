// The audit trail file: canonical entries, the hash chain, appending under
// the cross-process lock, reading and the chain check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <optional>

#include "audit/audit.h"
#include "audit/file_lock.h"
#include "base/digest.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"

namespace varuzozor::audit {

namespace json = boost::json;
using base::Error;
using base::Status;

namespace {

constexpr std::size_t kMendWindow = 1048576;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Close() {
    int r = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

std::string FormatTime(base::SysTime t) { return base::FormatRFC3339Nano(base::UtcTimestamp(t)); }

// The first kMaxFieldBytes bytes without a cut or invalid UTF-8 sequence,
// then "…"; shorter texts stay as they are.
void Shorten(std::string& s) {
  if (s.size() <= kMaxFieldBytes) return;
  std::string_view head(s.data(), kMaxFieldBytes);
  std::string out;
  out.reserve(kMaxFieldBytes + 3);
  for (std::size_t i = 0; i < head.size();) {
    char32_t cp;
    std::size_t n = base::DecodeUtf8(head, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(head.substr(i, n));
    i += n;
  }
  out.append("…");
  s = std::move(out);
}

void ApplyLimits(Entry& e) {
  if (e.Changes.size() > kMaxChanges) {
    std::size_t more = e.Changes.size() - (kMaxChanges - 1);
    e.Changes.resize(kMaxChanges - 1);
    e.Changes.push_back(Change{"… and " + std::to_string(more) + " more changes", "", ""});
  }
  for (Change& c : e.Changes) {
    Shorten(c.From);
    Shorten(c.To);
  }
  Shorten(e.Actor);
  Shorten(e.Remote);
  Shorten(e.Action);
  Shorten(e.Target);
}

Status TextField(const json::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Error(std::string(key) + ": want a string");
  out = std::string(v.get_string());
  return {};
}

struct Contents {
  std::vector<Entry> entries;
  std::vector<std::pair<std::size_t, std::size_t>> lines;  // offset and length in data
  std::string data;
  int64_t size = 0;
};

// Whether the line as stored hashes to `hash`: true only for a line in
// canonical form whose content is unchanged, which spares the check from
// encoding the entry again. Anything else is checked the long way.
bool StoredLineHashes(std::string_view line, const std::string& hash) {
  constexpr std::string_view kKey = "\"hash\":\"";
  if (hash.size() != 64 || line.size() < 66 + kKey.size() || !line.ends_with("\"}")) return false;
  std::string_view head = line.substr(0, line.size() - 66);
  if (!head.ends_with(kKey) || line.substr(head.size(), 64) != hash) return false;
  std::string text;
  text.reserve(head.size() + 2);
  text.append(head).append("\"}");
  return base::Sha256Hex(text) == hash;
}

// Reads every entry. An absent file is empty; a line that does not decode is
// an error unless it is the last one and the file does not end with a line
// feed: that is a write that never finished, which readers ignore.
base::Result<Contents> ReadAll(const std::string& path) {
  Contents c;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return c;
    return base::ErrnoError("open " + path, errno);
  }
  Fd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::ErrnoError("stat " + path, errno);
  std::string& data = c.data;
  // One byte more than the file has, so that the read that finds the end
  // does not grow (and copy) the buffer.
  data.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) data.resize(data.size() * 2);  // the file grew meanwhile
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  c.size = static_cast<int64_t>(got);

  std::optional<Status> bad;  // the first line that did not decode
  std::string_view rest(data);
  std::size_t line_no = 0;
  while (!rest.empty()) {
    ++line_no;
    std::size_t nl = rest.find('\n');
    bool complete = nl != std::string_view::npos;
    std::string_view line = rest.substr(0, complete ? nl : rest.size());
    rest.remove_prefix(complete ? nl + 1 : rest.size());
    if (line.size() > kMaxLineBytes) {
      return Error("read " + path + ": line " + std::to_string(line_no) + " is longer than " +
                   std::to_string(kMaxLineBytes) + " bytes");
    }
    if (line.find_first_not_of(" \t\r\v\f") == std::string_view::npos) continue;
    if (bad) return *bad;  // damage before this line: not at the end
    if (!complete) break;  // our writes end with a line feed: this one was cut off
    auto e = ParseEntry(line);
    if (!e.ok()) {
      bad = Error(path + " line " + std::to_string(line_no) +
                  ": not an audit entry: " + e.status().message());
      continue;
    }
    c.entries.push_back(std::move(e).value());
    c.lines.emplace_back(static_cast<std::size_t>(line.data() - data.data()), line.size());
  }
  if (bad) return *bad;
  return c;
}

// Cuts an interrupted last line (no final line feed) so the next entry starts
// on a line of its own. Returns the number of bytes cut.
base::Result<uint64_t> MendTail(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::ErrnoError("stat " + path, errno);
  if (st.st_size == 0) return uint64_t{0};
  char last;
  if (::pread(fd, &last, 1, st.st_size - 1) != 1) return base::ErrnoError("read " + path, errno);
  if (last == '\n') return uint64_t{0};
  std::size_t window = static_cast<std::size_t>(std::min<off_t>(st.st_size, kMendWindow));
  std::string tail(window, '\0');
  off_t from = st.st_size - static_cast<off_t>(window);
  ssize_t n = ::pread(fd, tail.data(), window, from);
  if (n != static_cast<ssize_t>(window))
    return base::ErrnoError("read " + path, errno ? errno : EIO);
  std::size_t nl = tail.rfind('\n');
  off_t keep;
  if (nl != std::string::npos) {
    keep = from + static_cast<off_t>(nl) + 1;
  } else if (from == 0) {
    keep = 0;
  } else {
    return Error("audit trail: the last line is too long to repair");
  }
  if (::ftruncate(fd, keep) != 0) return base::ErrnoError("truncate " + path, errno);
  return static_cast<uint64_t>(st.st_size - keep);
}

// The head file as found: absent (a trail from before heads were kept),
// damaged, or a head.
struct StoredHead {
  bool present = false;
  bool damaged = false;
  Head head;
};

base::Result<StoredHead> ReadHead(const std::string& path) {
  StoredHead out;
  auto text = base::ReadFileLimited(path, 4096);
  if (!text.ok()) {
    if (base::ErrnoOf(text.status()) == ENOENT) return out;
    if (base::ErrnoOf(text.status()) != 0) return text.status();
  }
  out.present = true;
  if (!text.ok()) {
    out.damaged = true;  // larger than any head
    return out;
  }
  auto parsed = base::ParseJson(*text);
  const json::object* o = parsed.ok() ? parsed->if_object() : nullptr;
  const json::value* n = o ? o->if_contains("entries") : nullptr;
  const json::value* last = o ? o->if_contains("last") : nullptr;
  if (n && n->is_uint64()) out.head.Entries = n->get_uint64();
  if (n && n->is_int64() && n->get_int64() > 0) {
    out.head.Entries = static_cast<uint64_t>(n->get_int64());
  }
  if (last && last->is_string()) out.head.Last = std::string(last->get_string());
  out.damaged = out.head.Entries == 0 || out.head.Last.size() != 64;
  return out;
}

Status WriteHead(const std::string& path, const Head& h) {
  json::object o;
  o["entries"] = h.Entries;
  o["last"] = h.Last;
  base::AtomicWriteOptions options;
  options.temp_prefix = "audit-head-";
  options.mode = 0600;
  options.keep_attributes = false;
  return base::WriteFileAtomic(path, base::ToJson(o) + "\n", options);
}

}  // namespace

json::object ToJson(const Entry& e) {
  json::object o;
  o.reserve(9);
  o["seq"] = e.Seq;
  o["time"] = FormatTime(e.Time);
  o["actor"] = e.Actor;
  o["remote"] = e.Remote;
  o["action"] = e.Action;
  if (!e.Target.empty()) o["target"] = e.Target;
  if (!e.Changes.empty()) {
    json::array changes;
    changes.reserve(e.Changes.size());
    for (const Change& c : e.Changes) {
      json::object co;
      co["path"] = c.Path;
      if (!c.From.empty()) co["from"] = c.From;
      if (!c.To.empty()) co["to"] = c.To;
      changes.push_back(std::move(co));
    }
    o["changes"] = std::move(changes);
  }
  o["prev"] = e.Prev;
  o["hash"] = e.Hash;
  return o;
}

json::object ToJson(const Result& r) {
  json::object o;
  o["ok"] = r.OK;
  o["entries"] = r.Entries;
  if (!r.Last.empty()) o["last"] = r.Last;
  if (r.BrokenAt != 0) o["broken_at"] = r.BrokenAt;
  if (!r.Problem.empty()) o["problem"] = r.Problem;
  return o;
}

std::string CanonicalJson(const Entry& e) { return base::ToJson(ToJson(e)); }

std::string HashOf(const Entry& e) {
  Entry copy = e;
  copy.Hash.clear();
  return base::Sha256Hex(CanonicalJson(copy));
}

base::Result<Entry> ParseEntry(std::string_view line) {
  auto parsed = base::ParseJson(line, base::JsonLimits{kMaxLineBytes, 8});
  if (!parsed.ok()) return parsed.status();
  if (!parsed->is_object()) return Error("want a JSON object");
  Entry e;
  for (const auto& kv : parsed->get_object()) {
    std::string_view k = kv.key();
    const json::value& v = kv.value();
    if (k == "seq") {
      if (v.is_uint64()) {
        e.Seq = v.get_uint64();
      } else if (v.is_int64() && v.get_int64() >= 0) {
        e.Seq = static_cast<uint64_t>(v.get_int64());
      } else {
        return Error("seq: want a whole number");
      }
    } else if (k == "time") {
      if (!v.is_string()) return Error("time: want a time");
      auto t = base::ParseRFC3339(v.get_string());
      if (!t.ok()) return base::Wrap(t.status(), "time");
      e.Time = t->time;
    } else if (k == "actor") {
      VZ_RETURN_IF_ERROR(TextField(v, k, e.Actor));
    } else if (k == "remote") {
      VZ_RETURN_IF_ERROR(TextField(v, k, e.Remote));
    } else if (k == "action") {
      VZ_RETURN_IF_ERROR(TextField(v, k, e.Action));
    } else if (k == "target") {
      VZ_RETURN_IF_ERROR(TextField(v, k, e.Target));
    } else if (k == "prev") {
      VZ_RETURN_IF_ERROR(TextField(v, k, e.Prev));
    } else if (k == "hash") {
      VZ_RETURN_IF_ERROR(TextField(v, k, e.Hash));
    } else if (k == "changes") {
      if (v.is_null()) continue;
      if (!v.is_array()) return Error("changes: want a list");
      for (const json::value& cv : v.get_array()) {
        if (!cv.is_object()) return Error("changes: want objects");
        Change c;
        for (const auto& ckv : cv.get_object()) {
          if (ckv.key() == "path") {
            VZ_RETURN_IF_ERROR(TextField(ckv.value(), "changes.path", c.Path));
          } else if (ckv.key() == "from") {
            VZ_RETURN_IF_ERROR(TextField(ckv.value(), "changes.from", c.From));
          } else if (ckv.key() == "to") {
            VZ_RETURN_IF_ERROR(TextField(ckv.value(), "changes.to", c.To));
          }
        }
        e.Changes.push_back(std::move(c));
      }
    }
    // Other keys are not part of an entry and not part of its hash.
  }
  return e;
}

base::Result<std::unique_ptr<Log>> Log::Open(std::string path) {
  VZ_ASSIGN_OR_RETURN(Contents c, ReadAll(path));
  std::unique_ptr<Log> log(new Log(std::move(path)));
  base::MutexLock l(log->mu_);
  if (!c.entries.empty()) {
    log->seq_ = c.entries.back().Seq;
    log->last_ = c.entries.back().Hash;
  }
  log->size_ = c.size;
  return log;
}

void Log::SetLockWait(std::chrono::milliseconds wait) {
  base::MutexLock l(mu_);
  lock_wait_ = wait;
}

Status Log::Append(Entry& e, AppendReport* report) {
  base::MutexLock l(mu_);
  if (e.Time == base::SysTime{}) e.Time = std::chrono::system_clock::now();
  e.Time = std::chrono::floor<std::chrono::milliseconds>(e.Time);
  ApplyLimits(e);

  VZ_ASSIGN_OR_RETURN(FileLock lock, FileLock::Acquire(path_ + ".lock", lock_wait_));
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("open " + path_, errno);
  Fd file(fd);
  VZ_ASSIGN_OR_RETURN(uint64_t cut, MendTail(fd, path_));
  if (report) report->cut_bytes = cut;
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::ErrnoError("stat " + path_, errno);
  std::optional<Contents> c;
  if (cut != 0 || st.st_size != size_) {
    // Another process appended (or a write was cut off): continue from the
    // real last entry.
    VZ_ASSIGN_OR_RETURN(c, ReadAll(path_));
    seq_ = c->entries.empty() ? 0 : c->entries.back().Seq;
    last_ = c->entries.empty() ? std::string() : c->entries.back().Hash;
    size_ = c->size;
  }
  Status head_problem;
  VZ_ASSIGN_OR_RETURN(StoredHead stored, ReadHead(head_path()));
  if (stored.damaged) {
    head_problem = Error("audit trail: the damaged head " + head_path() + " was replaced");
  } else if (stored.present && (stored.head.Entries != seq_ || stored.head.Last != last_)) {
    // The head lags when an append could not write it, or a program that
    // keeps no head appended; then the file still holds the entry it names.
    // Otherwise entries were cut off or replaced, and the chain goes on from
    // the head, so that the check finds the gap instead of a shorter chain.
    if (!c) {
      VZ_ASSIGN_OR_RETURN(c, ReadAll(path_));
      size_ = c->size;
    }
    const Head& h = stored.head;
    bool lags = false;
    for (auto it = c->entries.rbegin(); it != c->entries.rend(); ++it) {
      if (it->Seq == h.Entries) {
        lags = it->Hash == h.Last;
        break;
      }
    }
    seq_ = c->entries.empty() ? 0 : c->entries.back().Seq;
    last_ = c->entries.empty() ? std::string() : c->entries.back().Hash;
    if (!lags) {
      seq_ = std::max(seq_, h.Entries);
      last_ = h.Last;
    }
  }
  e.Seq = seq_ + 1;
  e.Prev = last_;
  e.Hash = HashOf(e);
  std::string line = CanonicalJson(e);
  line.push_back('\n');
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write " + path_, errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fdatasync(fd) != 0) return base::ErrnoError("sync " + path_, errno);
  if (file.Close() != 0) return base::ErrnoError("close " + path_, errno);
  seq_ = e.Seq;
  last_ = e.Hash;
  size_ = st.st_size + static_cast<int64_t>(line.size());
  // Still under the lock, so heads follow appends in the same order.
  if (Status s = WriteHead(head_path(), Head{e.Seq, e.Hash}); !s.ok()) {
    head_problem = base::Wrap(s, "audit trail: writing the head");
  }
  if (report) report->head = std::move(head_problem);
  return {};
}

base::Result<std::vector<Entry>> Log::Recent(std::size_t n) {
  base::MutexLock l(mu_);
  VZ_ASSIGN_OR_RETURN(Contents c, ReadAll(path_));
  std::vector<Entry> out;
  std::size_t k = std::min(n, c.entries.size());
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) out.push_back(std::move(c.entries[c.entries.size() - 1 - i]));
  return out;
}

base::Result<Result> Log::Verify() {
  base::MutexLock l(mu_);
  // The head before the file: another process's append in between can then
  // only leave the file longer than its head, never shorter.
  VZ_ASSIGN_OR_RETURN(StoredHead stored, ReadHead(head_path()));
  VZ_ASSIGN_OR_RETURN(Contents c, ReadAll(path_));
  Result r;
  r.Entries = static_cast<int64_t>(c.entries.size());
  uint64_t want_seq = 1;
  std::string want_prev;
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    const Entry& e = c.entries[i];
    const char* problem = nullptr;
    if (e.Seq != want_seq) {
      problem = "an entry is missing or out of order";
    } else if (e.Prev != want_prev) {
      problem = "the link to the entry before does not match";
    } else if (!StoredLineHashes(
                   std::string_view(c.data).substr(c.lines[i].first, c.lines[i].second), e.Hash) &&
               e.Hash != HashOf(e)) {
      problem = "the entry was changed after it was written";
    }
    if (problem) {
      r.OK = false;
      r.BrokenAt = e.Seq;
      r.Problem = problem;
      return r;
    }
    ++want_seq;
    want_prev = e.Hash;
  }
  // The chain holds: its end must be where the head says, or later.
  const uint64_t have = c.entries.size();
  const Head& h = stored.head;
  if (stored.damaged) {
    r.Problem = "the head " + head_path() + " is damaged";
    return r;
  }
  if (stored.present && have < h.Entries) {
    r.BrokenAt = have + 1;
    r.Problem = "the trail ends before its head: " +
                (have + 1 == h.Entries ? "entry " + std::to_string(h.Entries) + " is missing"
                                       : "entries " + std::to_string(have + 1) + " to " +
                                             std::to_string(h.Entries) + " are missing");
    return r;
  }
  if (stored.present && c.entries[h.Entries - 1].Hash != h.Last) {
    r.BrokenAt = h.Entries;
    r.Problem = "the entry is not the one the trail's head names";
    return r;
  }
  r.OK = true;
  if (!c.entries.empty()) r.Last = c.entries.back().Hash;
  return r;
}

}  // namespace varuzozor::audit
