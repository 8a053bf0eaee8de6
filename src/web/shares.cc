/*
 * Makes, finds, counts and revokes share links in one in-memory table and mirrors it to a JSON
 * file. Create gives out the raw id, Find hashes a presented id to reach its record, and Use
 * counts against that record's hash. Create, Revoke and Use change items_ and raise version_ under
 * mu_, let go of it, and only then call Save, which takes mu_ again for its snapshot.
 */
#include "web/shares.h"

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <memory>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/password.h"
#include "base/random.h"

namespace varuzozor::web {

namespace json = boost::json;

namespace {

std::string TimeText(base::SysTime t) { return base::FormatRFC3339Nano(base::UtcTimestamp(t)); }

// Reads back what TimeText wrote. A missing or unreadable time becomes the clock's zero, so a link
// whose "expires" can't be read counts as expired rather than endless.
base::SysTime TimeOf(const json::value* v) {
  if (v == nullptr || !v->is_string()) return {};
  auto t = base::ParseRFC3339(std::string_view(v->as_string()));
  return t.ok() ? t->time : base::SysTime{};
}

// A missing key and a value of another type both read as "", which is how Open notices an entry
// without a hash or user.
std::string Str(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

int64_t Int(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  return v != nullptr && v->is_int64() ? v->as_int64() : 0;
}

}  // namespace

std::string Shares::HashOf(std::string_view id) { return base::Sha256Hex(id); }

base::Result<std::unique_ptr<Shares>> Shares::Open(std::string path) {
  std::unique_ptr<Shares> s(new Shares(path));
  // version_ and saved_ both start at 0 and loading leaves them so: the table counts as already
  // written until something changes it.
  if (path.empty() || !base::PathExists(path)) return s;
  VZ_ASSIGN_OR_RETURN(std::string text, base::ReadFileLimited(path, 64 << 20));
  auto v = base::ParseJson(text);
  if (!v.ok()) return base::Wrap(v.status(), path);
  const json::object* top = v->if_object();
  const json::value* list = top ? top->if_contains("shares") : nullptr;
  if (list == nullptr || !list->is_array()) return base::Error(path + ": no \"shares\" list");
  // No other thread can reach this table yet; the lock is here because items_ is declared as
  // guarded by mu_.
  base::MutexLock l(s->mu_);
  for (const json::value& e : list->as_array()) {
    const json::object* o = e.if_object();
    if (o == nullptr) continue;
    Share sh;
    sh.hash = Str(*o, "hash");
    sh.user = Str(*o, "user");
    sh.path = Str(*o, "path");
    sh.kind = Str(*o, "kind");
    sh.created = TimeOf(o->if_contains("created"));
    sh.expires = TimeOf(o->if_contains("expires"));
    sh.password_hash = Str(*o, "password_hash");
    sh.max_uses = Int(*o, "max_uses");
    sh.uses = Int(*o, "uses");
    const json::value* rv = o->if_contains("revoked");
    sh.revoked = rv != nullptr && rv->is_bool() && rv->as_bool();
    // A SHA-256 in hexadecimal is 64 digits. Entries dropped here also vanish from the file at the
    // next rewrite, since Save builds it from items_ alone.
    if (sh.hash.size() != 64 || sh.user.empty()) continue;
    s->items_.push_back(std::move(sh));
  }
  return s;
}

base::Result<std::shared_ptr<Shares>> Shares::Shared(const std::string& path) {
  static base::Mutex mu;
  // Weak pointers, so the map doesn't keep a table alive: once the last holder lets go, lock()
  // gives null and the next call reads the file again.
  static std::map<std::string, std::weak_ptr<Shares>> open VZ_GUARDED_BY(mu);
  base::MutexLock l(mu);  // held across the first read so two entries can't both load it
  if (auto it = open.find(path); it != open.end()) {
    if (auto s = it->second.lock()) return s;
  }
  VZ_ASSIGN_OR_RETURN(std::unique_ptr<Shares> made, Open(path));
  std::shared_ptr<Shares> s = std::move(made);
  open[path] = s;
  return s;
}

// Callers pass an element of items_ and hold mu_. The moment of expiry itself is already too late,
// and with max_uses 2 the link is gone as soon as uses reaches 2.
ShareState Shares::StateOf(const Share& s, base::SysTime now) {
  if (s.revoked || now >= s.expires || (s.max_uses > 0 && s.uses >= s.max_uses)) {
    return ShareState::kGone;
  }
  return ShareState::kOk;
}

base::Result<std::pair<std::string, Share>> Shares::Create(const NewShare& n, base::SysTime now) {
  if (n.kind != "download" && n.kind != "upload") {
    return base::Error("The kind must be \"download\" or \"upload\".");
  }
  // At most 366 * 24 = 8784 hours, checked before the value is added to `now` below.
  if (n.expires_hours < 1 || n.expires_hours > kMaxShareHours) {
    return base::Error("The expiry must be between 1 hour and 366 days.");
  }
  if (n.max_uses < 0 || n.max_uses > 1000000) {
    return base::Error("The number of uses must be between 0 and 1000000.");
  }
  Share sh;
  // Hashed before mu_ is taken, as bcrypt is slow by design and would hold up every other user of
  // the table.
  if (!n.password.empty()) {
    auto h = base::BcryptHash(n.password);
    if (!h.ok()) return base::Error("The password can't be used (at most 72 bytes).");
    sh.password_hash = std::move(*h);
  }
  unsigned char raw[16];
  VZ_RETURN_IF_ERROR(base::RandomBytes(raw, sizeof raw));
  std::string id = base::HexEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  sh.hash = HashOf(id);
  sh.user = n.user;
  sh.path = n.path;
  sh.kind = n.kind;
  sh.created = now;
  sh.expires = now + std::chrono::hours(n.expires_hours);
  sh.max_uses = n.max_uses;
  {
    base::MutexLock l(mu_);
    std::size_t mine = LinksOf(n.user);
    // Dead links are cleared only when a limit is met, and then for all accounts. With 200 records
    // of which 5 are gone, the erase leaves 195 and the new link fits; until then a dead link
    // still answers kGone, afterwards kMissing.
    if (mine >= kMaxSharesPerAccount || items_.size() >= kMaxShares) {
      // Links that can no longer be used make room.
      std::erase_if(items_, [&](const Share& s) { return StateOf(s, now) == ShareState::kGone; });
      mine = LinksOf(n.user);
    }
    if (mine >= kMaxSharesPerAccount || items_.size() >= kMaxShares) {
      return base::Error("There are too many links; revoke some first.");
    }
    // Copied, not moved, because sh is also returned to the caller.
    items_.push_back(sh);
    ++version_;
  }
  VZ_RETURN_IF_ERROR(Save());
  return std::make_pair(std::move(id), std::move(sh));
}

// Counts revoked and expired records too, for as long as they stay in items_.
std::size_t Shares::LinksOf(std::string_view user) const {
  std::size_t n = 0;
  for (const Share& s : items_) n += s.user == user ? 1 : 0;
  return n;
}

// Expired and used-up links are still listed; only revoked ones are filtered. Sorting works on the
// copies, after the lock is released.
std::vector<Share> Shares::List(std::string_view user, bool revoked_too) const {
  std::vector<Share> out;
  {
    base::MutexLock l(mu_);
    for (const Share& s : items_) {
      if ((revoked_too || !s.revoked) && (user.empty() || s.user == user)) out.push_back(s);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Share& a, const Share& b) { return a.created > b.created; });
  return out;
}

// An unknown hash, a link already revoked and a link of another account all give the same error.
// The record is copied under the lock, since another thread may erase or move it once mu_ is free.
base::Result<Share> Shares::Revoke(std::string_view hash, std::string_view user) {
  Share found;
  {
    base::MutexLock l(mu_);
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Share& s) {
      return !s.revoked && s.hash == hash && (user.empty() || s.user == user);
    });
    if (it == items_.end()) return base::Error("No such link.");
    // Kept until room is needed, so that the link answers that it is gone.
    it->revoked = true;
    found = *it;
    ++version_;
  }
  VZ_RETURN_IF_ERROR(Save());
  return found;
}

std::pair<ShareState, Share> Shares::Find(std::string_view id, base::SysTime now) const {
  // An id is 16 bytes in hexadecimal, so any other length can't name a link and isn't hashed.
  if (id.size() != 32) return {ShareState::kMissing, {}};
  std::string hash = HashOf(id);
  base::MutexLock l(mu_);
  for (const Share& s : items_) {
    if (s.hash == hash) return {StateOf(s, now), s};
  }
  return {ShareState::kMissing, {}};
}

// Looks at the state again, as it may have changed since Find. Check and count share one hold of
// the lock, so two requests can't both take the last use: with max_uses 2 and uses 1, the first
// makes it 2 and the second gets kGone.
ShareState Shares::Use(std::string_view hash, base::SysTime now) {
  {
    base::MutexLock l(mu_);
    auto it =
        std::find_if(items_.begin(), items_.end(), [&](const Share& s) { return s.hash == hash; });
    if (it == items_.end()) return ShareState::kMissing;
    if (StateOf(*it, now) != ShareState::kOk) return ShareState::kGone;
    ++it->uses;
    ++version_;
  }
  (void)Save();
  return ShareState::kOk;
}

base::Status Shares::Save() {
  if (path_.empty()) return base::OkStatus();
  // Taken before mu_ and held through the write, so an older snapshot can't overwrite a newer
  // file. mu_ is held only while copying.
  base::MutexLock w(save_mu_);
  json::array list;
  uint64_t version;
  {
    base::MutexLock l(mu_);
    version = version_;
    for (const Share& s : items_) {
      list.push_back(json::object{{"hash", s.hash},
                                  {"user", s.user},
                                  {"path", s.path},
                                  {"kind", s.kind},
                                  {"created", TimeText(s.created)},
                                  {"expires", TimeText(s.expires)},
                                  {"password_hash", s.password_hash},
                                  {"max_uses", s.max_uses},
                                  {"uses", s.uses},
                                  {"revoked", s.revoked}});
    }
  }
  // If two changes raise version_ to 5 and 6 and the first Save to run already wrote 6, the other
  // finds 6 <= 6 and has nothing left to do.
  if (version <= saved_) return base::OkStatus();
  std::string text = base::ToJson(json::object{{"shares", std::move(list)}}, 2) + "\n";
  VZ_RETURN_IF_ERROR(base::Wrap(base::WriteFileAtomic(path_, text), "saving links"));
  // Set only after a successful write, so that after a failure the next Save writes the table
  // again.
  saved_ = version;
  return base::OkStatus();
}

}  // namespace varuzozor::web
