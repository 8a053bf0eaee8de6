/*
 * Serves an account's files over WebDAV by turning requests under /dav into calls on the account's
 * FS. Start signs in everything but OPTIONS, then answers at once, returns a sink for an upload,
 * or asks for the body to be read, after which Answer signs the request in again and builds the
 * listing. SignIn keeps clients in a table keyed by a hash of address, name and password; End
 * takes them out and closes their FS. That table is guarded by mu_, which must be free when
 * SignIn, Sweep or End is called, since each of them locks it.
 */
#include "web/dav.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "guard/guard.h"
#include "vfs/usage.h"
#include "web/dav_xml.h"
#include "web/files.h"

namespace varuzozor::web {

// One signed-in client, shared by the table and the requests using it, so the object outlives its
// removal by End. Once it is in the table, stored, remember, checked and used are written under
// Dav::mu_; the other fields stay as SignIn first set them.
struct Dav::Client {
  std::string key;
  std::string account;
  // The fields below `remote` change with each request, under Dav::mu_.
  std::string stored;  // the account's password hash when the password passed
  // True only if the account lookup gave a non-empty password hash to compare with later;
  // otherwise each request goes through the door's password check again.
  bool remember = false;
  std::shared_ptr<vfs::FS> fs;
  std::shared_ptr<session::Session> sess;
  base::Logger log;
  std::string remote;
  std::chrono::steady_clock::time_point checked;  // the last password comparison
  std::chrono::steady_clock::time_point used;     // the last request
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kNs[] = "DAV:";
// Sent with OPTIONS and with the 405 answers that carry an Allow header, so it has to match the
// methods Start handles.
constexpr char kAllow[] = "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND";

Response Plain(int status, std::string_view body = {}) {
  Response w;
  w.status = status;
  if (!body.empty()) {
    w.body = std::string(body) + "\n";
    w.Set("Content-Type", "text/plain; charset=utf-8");
  }
  return w;
}

// The FS error as a DAV answer: the file API's status with a plain body.
Response Fail(const base::Status& s) {
  Response j = FsError(s);
  return Plain(j.status, j.status == 403 ? "Forbidden." : "The request failed.");
}

// The element name goes into the XML unescaped, so callers pass a fixed, valid name such as
// propfind-finite-depth.
Response Precondition(int status, std::string_view element) {
  Response w;
  w.status = status;
  w.body = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:") +
           std::string(element) + "/></D:error>\n";
  w.Set("Content-Type", "application/xml; charset=utf-8");
  return w;
}

// Formats in UTC, cutting fractions of a second: second 0 of the epoch gives "Thu, 01 Jan 1970
// 00:00:00 GMT". The day and month names come from strftime and follow the process's time locale.
std::string HttpDate(base::SysTime t) {
  std::time_t s = static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string IsoDate(base::SysTime t) {
  std::time_t s = static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The same validator the file API gives the file's bytes.
std::string ETagOf(const vfs::FileInfo& fi) {
  // Size and modification time in hex: 255 bytes changed 16 ns after the epoch give "ff-10",
  // quotes included. A change of either gives a new tag.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(fi.mtime.time_since_epoch());
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(fi.size),
                static_cast<unsigned long long>(ns.count()));
  return buf;
}

// Percent-encodes a path for an href: unreserved characters and "/" stay.
std::string HrefOf(const std::string& path, bool dir) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = kDavPrefix;
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (dir && out.back() != '/') out += '/';
  return out;
}

// The client path below the home for a decoded path under /dav: "/" or
// "/a/b" (no trailing slash).
std::string Sub(std::string_view path) {
  // The path must already have passed Serves, because substr throws when the path is shorter than
  // the prefix. "/dav" leaves nothing and becomes "/", while "/dav/a/b/" becomes "/a/b".
  std::string s(path.substr(std::string_view(kDavPrefix).size()));
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) s = "/";
  return s;
}

// "/a/b" gives "/a"; "/a" and "/" both give "/", so the home is its own parent.
std::string Parent(const std::string& p) {
  std::size_t slash = p.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return p.substr(0, slash);
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

bool HasBody(const Request& r) {
  // A negative content_length means no length was given; the request then counts as having a body
  // only if it names a transfer encoding.
  return r.content_length > 0 || (r.content_length < 0 && !r.Header("transfer-encoding").empty());
}

std::optional<std::string> Base64Decode(std::string_view in) {
  // 2048 characters decode to at most 1536 bytes, enough for the longest credentials SignIn
  // accepts: 256 for the name, the colon and 1024 for the password.
  if (in.size() > 2048 || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. "YTo=" returns
  // 3 with one pad character, which leaves the 2 bytes "a:".
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

Response Challenge(int status, std::string_view body) {
  Response w = Plain(status, body);
  // Only a 401 carries the challenge, which is what makes a client ask its user for a name and
  // password.
  if (status == 401) w.Set("WWW-Authenticate", "Basic realm=\"tarnwick\", charset=\"UTF-8\"");
  return w;
}

// ---- properties ------------------------------------------------------------

const char* const kLive[] = {"resourcetype",   "getcontentlength", "getlastmodified",
                             "creationdate",   "getetag",          "getcontenttype",
                             "displayname",    "supportedlock",    "lockdiscovery",
                             "quota-available-bytes", "quota-used-bytes"};

struct Quotas {
  bool known = false;
  int64_t used = 0;
  int64_t available = 0;
};

// Measures space against the account's quota when there is one, else against the file system's
// free blocks. If StatFs fails, known stays false and Live reports both quota properties as
// missing.
Quotas QuotasOf(vfs::FS& fs) {
  Quotas q;
  int64_t used = fs.usage() ? fs.usage()->Get().bytes : 0;
  vfs::Quota quota = fs.quota();
  if (quota.bytes > 0) {
    q.known = true;
    q.used = used;
    // Usage can exceed the quota, and the answer must not go negative: a quota of 100 with 130
    // used gives 0.
    q.available = quota.bytes > used ? quota.bytes - used : 0;
    return q;
  }
  auto st = fs.StatFs("/");
  if (!st.ok()) return q;
  q.known = true;
  q.used = used;
  q.available = static_cast<int64_t>(st->f_bavail) * static_cast<int64_t>(st->f_frsize);
  return q;
}

// The value of a live property, or nothing when the resource has none.
std::optional<std::string> Live(std::string_view name, const vfs::FileInfo& fi,
                                const std::string& path, const Quotas& q) {
  // Any string returned, even a blank one, means the property exists; only nullopt puts it among
  // the missing ones. Values are inserted as XML, so text taken from a name or tag is escaped
  // here, while the collection element must stay as it is.
  if (name == "resourcetype") return fi.IsDir() ? "<D:collection/>" : "";
  if (name == "getcontentlength") {
    if (fi.IsDir()) return std::nullopt;
    return std::to_string(fi.size);
  }
  if (name == "getlastmodified") return HttpDate(fi.mtime);
  // The modification time is used for the creation date as well.
  if (name == "creationdate") return IsoDate(fi.mtime);
  if (name == "getetag") {
    if (fi.IsDir()) return std::nullopt;
    return davxml::Escape(ETagOf(fi));
  }
  if (name == "getcontenttype") {
    if (fi.IsDir()) return std::nullopt;
    return "application/octet-stream";
  }
  if (name == "displayname") return davxml::Escape(path == "/" ? "/" : BaseName(path));
  if (name == "supportedlock" || name == "lockdiscovery") return "";
  if (name == "quota-available-bytes" || name == "quota-used-bytes") {
    if (!q.known) return std::nullopt;
    return std::to_string(name == "quota-used-bytes" ? q.used : q.available);
  }
  return std::nullopt;
}

// Writes one property element around a value that is already XML. The D prefix is bound once on
// the multistatus root, while another namespace is bound on the element itself: "urn:x" with "a"
// opens as X:a xmlns:X="urn:x" and closes as X:a.
std::string PropTag(const std::string& ns, const std::string& local, const std::string& value,
                    bool empty) {
  std::string open, close;
  if (ns == kNs) {
    open = "D:" + local;
    close = open;
  } else {
    open = "X:" + local + " xmlns:X=\"" + davxml::Escape(ns) + "\"";
    close = "X:" + local;
    // XML namespaces don't let a prefix stand for no namespace, so such a name is written without
    // a prefix and with the default namespace cleared.
    if (ns.empty()) {
      open = local + " xmlns=\"\"";
      close = local;
    }
  }
  if (empty || value.empty()) return "<" + open + "/>";
  return "<" + open + ">" + value + "</" + close + ">";
}

struct Wanted {
  enum Kind { kAll, kNames, kProps } kind = kAll;
  std::vector<std::pair<std::string, std::string>> props;  // ns, local
};

// Builds the answer for one resource, sorting properties into found (200) and missing (404). Only
// properties asked for by name can be missing; for kAll and kNames, those the resource lacks are
// left out.
std::string ResponseFor(const Wanted& want, const vfs::FileInfo& fi, const std::string& path,
                        const Quotas& q) {
  std::string ok, missing;
  if (want.kind == Wanted::kProps) {
    for (const auto& [ns, local] : want.props) {
      std::optional<std::string> v;
      // Live knows only DAV: names, so a property from any other namespace ends up in the 404
      // group.
      if (ns == kNs) v = Live(local, fi, path, q);
      if (v) ok += PropTag(ns, local, *v, false);
      else missing += PropTag(ns, local, "", true);
    }
  } else {
    for (const char* name : kLive) {
      std::optional<std::string> v = Live(name, fi, path, q);
      if (!v) continue;
      ok += PropTag(kNs, name, *v, want.kind == Wanted::kNames);
    }
  }
  std::string out = "<D:response><D:href>" + davxml::Escape(HrefOf(path, fi.IsDir())) + "</D:href>";
  // With nothing found and nothing missing, as for an empty prop element, an empty 200 group is
  // still written, so that a response never lacks a propstat.
  if (!ok.empty() || missing.empty()) {
    out += "<D:propstat><D:prop>" + ok + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  }
  if (!missing.empty()) {
    out += "<D:propstat><D:prop>" + missing +
           "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
  }
  return out + "</D:response>";
}

// ---- copying ---------------------------------------------------------------

base::Status CopyFile(vfs::FS& fs, const std::string& from, const std::string& to) {
  auto in = fs.OpenFile(from, O_RDONLY, 0);
  if (!in.ok()) return in.status();
  // O_EXCL makes the copy fail if the name exists, so a file that appeared after the caller's
  // check is not overwritten.
  auto out = fs.OpenFile(to, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!out.ok()) {
    (void)(*in)->Close();
    return out.status();
  }
  // Copies in blocks of 256 KiB, reading and writing at the same offset until a read returns 0
  // bytes.
  std::vector<char> buf(256 << 10);
  int64_t pos = 0;
  base::Status err;
  for (;;) {
    auto n = (*in)->ReadAt(buf, pos);
    if (!n.ok()) {
      err = n.status();
      break;
    }
    if (*n == 0) break;
    auto w = (*out)->WriteAt(std::string_view(buf.data(), *n), pos);
    if (!w.ok()) {
      err = w.status();
      break;
    }
    pos += static_cast<int64_t>(*n);
  }
  base::Status c1 = (*in)->Close();
  // The output is told of the failure before it is closed, while it can still take account of it.
  // The first error of the transfer wins, then that of closing the input, then that of closing the
  // output, which counts because a write can fail as late as the close.
  if (!err.ok()) (*out)->TransferError(err);
  base::Status c2 = (*out)->Close();
  if (!err.ok()) return err;
  if (!c1.ok()) return c1;
  return c2;
}

// Copies `from` to the absent `to`; a folder with what it holds when `deep`.
base::Status CopyTree(vfs::FS& fs, const std::string& from, const std::string& to, bool deep,
                      int depth = 0) {
  auto st = fs.Lstat(from);
  if (!st.ok()) return st.status();
  // A link named as the source is an error, but links met inside a folder are skipped below, so
  // one link doesn't stop the copy of a whole tree.
  if (st->IsSymlink()) return base::Error("links are not copied");
  if (!st->IsDir()) return CopyFile(fs, from, to);
  // The source is depth 0, so folders down to depth 64 are copied and one at 65 ends the copy with
  // an error.
  if (depth > 64) return base::Error("folders nested too deep");
  // The folder is made before the source is listed, so `to` must not lie inside `from`: copying
  // "/a" to "/a/b" would find the new "b" in the listing and copy it into itself. Start rules this
  // out with Inside.
  VZ_RETURN_IF_ERROR(fs.Mkdir(to, 0));
  if (!deep) return base::OkStatus();
  auto list = fs.ReadDir(from);
  if (!list.ok()) return list.status();
  for (const vfs::FileInfo& e : *list) {
    if (e.IsSymlink()) continue;
    VZ_RETURN_IF_ERROR(CopyTree(fs, Join(from, e.name), Join(to, e.name), deep, depth + 1));
  }
  return base::OkStatus();
}

// True also when both paths are equal. The added slash keeps "/ab" from counting as inside "/a".
bool Inside(const std::string& inner, const std::string& outer) {
  if (outer == "/") return true;
  return inner == outer || inner.starts_with(outer + "/");
}

// Replaces PUT's JSON answer with an empty one: 201 for a new file, 204 for
// a replaced one.
class PutSink final : public Sink {
 public:
  explicit PutSink(std::unique_ptr<Sink> inner) : inner_(std::move(inner)) {}
  base::Status Write(std::string_view data) override { return inner_->Write(data); }
  Response Finish(bool complete) override {
    Response w = inner_->Finish(complete);
    // Other statuses are kept, but the inner body is replaced by plain text.
    if (w.status == 200 || w.status == 201) return Plain(w.status == 201 ? 201 : 204);
    return Plain(w.status, "The upload failed.");
  }
  // Hands on the inner sink's flow, so wrapping the upload doesn't hide it from the caller.
  rate::Flow* flow() override { return inner_->flow(); }

 private:
  std::unique_ptr<Sink> inner_;
};

}  // namespace

Dav::Dav(Options opts) : opts_(std::move(opts)), registry_("webdav") {
  // The keys of the client table depend on this random key, so the process stops if none can be
  // had.
  if (!base::RandomBytes(key_.data(), key_.size()).ok()) std::abort();
}

// Clients are ended while the table and the registry still exist, since End uses both.
Dav::~Dav() { EndAll(); }

bool Dav::Serves(std::string_view path) {
  // The slash is part of the test, so "/davx" is not served while "/dav" and "/dav/x" are.
  return path == kDavPrefix || path.starts_with(std::string(kDavPrefix) + "/");
}

// Signs one client out. The entry leaves the table under the lock, so when two threads end the
// same key only one finds it and closes the FS; the closing and logging follow with the lock
// released.
void Dav::End(const std::string& key) {
  std::shared_ptr<Client> c;
  {
    base::MutexLock l(mu_);
    auto it = clients_.find(key);
    if (it == clients_.end()) return;
    c = std::move(it->second);
    clients_.erase(it);
  }
  (void)c->fs->Close();
  registry_.Remove(*c->sess);
  c->log.Info("disconnect", {{"remote", c->remote}});
}

void Dav::EndAll() {
  std::vector<std::string> keys;
  {
    base::MutexLock l(mu_);
    // The keys are copied first because End takes mu_ itself and erases from the map being walked.
    for (const auto& [k, v] : clients_) keys.push_back(k);
  }
  for (const auto& k : keys) End(k);
}

// Ends each client idle for kDavIdle or longer. If there is none and the table is full, the one
// whose last request is oldest goes, which makes room before SignIn adds another.
void Dav::Sweep() {
  std::vector<std::string> idle;
  auto now = Clock::now();
  {
    base::MutexLock l(mu_);
    std::string idlest;
    Clock::time_point first = Clock::time_point::max();
    for (const auto& [k, v] : clients_) {
      if (now - v->used >= kDavIdle) idle.push_back(k);
      if (v->used < first) {
        first = v->used;
        idlest = k;
      }
    }
    if (idle.empty() && clients_.size() >= kDavMaxClients) idle.push_back(idlest);
  }
  for (const auto& k : idle) End(k);
}

// Finds or creates the client for the request's credentials. A known client whose password was
// checked recently is returned from memory; otherwise the door checks the password, and the client
// is then refreshed or built anew. On refusal it returns null with the answer in `out`.
std::shared_ptr<Dav::Client> Dav::SignIn(const Request& r, Response& out) {
  std::string_view auth = r.Header("authorization");
  if (auth.size() < 6 || !(auth.substr(0, 6) == "Basic " || auth.substr(0, 6) == "basic ")) {
    out = Challenge(401, "Sign in with your user name and password.");
    return nullptr;
  }
  auto creds = Base64Decode(auth.substr(6));
  std::size_t colon = creds ? creds->find(':') : std::string::npos;
  // Undecodable credentials, a missing colon and an empty name all end here. The size minus the
  // colon's position counts the colon too, so 1025 allows a password of 1024 bytes. Only the first
  // colon separates, so a password may contain more.
  if (colon == std::string::npos || colon == 0 || colon > 256 || creds->size() - colon > 1025) {
    out = Challenge(401, "Sign in with your user name and password.");
    return nullptr;
  }
  std::string user = creds->substr(0, colon), password = creds->substr(colon + 1);
  // The port is dropped, so that several connections from one address share a client. If the
  // address can't be parsed, the whole remote string is used.
  std::string ip(guard::Address::FromRemote(r.remote) ? r.remote.substr(0, r.remote.rfind(':'))
                                                      : r.remote);
  // The client is the address with the name and password it sends; the key
  // is a keyed hash, so the table never holds a password or its plain hash.
  std::string msg = ip + '\0' + user + '\0' + password;
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  std::string key(reinterpret_cast<char*>(mac), len);
  // Runs before the lookup, so a client returning after the idle time is already gone and has to
  // pass the password check again.
  Sweep();
  auto now = Clock::now();
  std::shared_ptr<Client> c;
  bool fresh = false;
  std::string stored;
  {
    base::MutexLock l(mu_);
    auto it = clients_.find(key);
    if (it != clients_.end()) {
      c = it->second;
      // Time is counted from the last comparison, not the last request: a client sending every
      // minute is compared again once 5 minutes have passed.
      fresh = c->remember && now - c->checked < kDavRemember;
      stored = c->stored;
    }
  }
  auto address = guard::Address::FromRemote(r.remote);
  bool blocked = opts_.guard && address && opts_.guard->Blocked(*address);
  if (c && fresh && !blocked) {
    // The account is looked up on each request even from memory, so a removed account or a changed
    // password hash stops the shortcut at once.
    std::optional<auth::User> acc = opts_.door->Lookup(c->account);
    if (acc && acc->PasswordHash() == stored) {
      base::MutexLock l(mu_);
      c->used = now;
      return c;
    }
  }
  signin::Attempt a{opts_.log.With({{"remote", r.remote}}), guard::Address::FromRemote(r.remote),
                    user, {}};
  signin::Checked checked = opts_.door->Password(a, password);
  if (!checked.ok()) {
    // A client that no longer passes the check loses its session and its open FS, not just this
    // request.
    if (c) End(key);
    switch (checked.outcome) {
      case signin::Outcome::kBlocked: {
        Response w = Plain(429, "Too many wrong passwords from this address; try again later.");
        w.Set("Retry-After", "60");
        out = std::move(w);
        return nullptr;
      }
      // A 503 instead of a 401 keeps the client from asking its user for another password when the
      // account merely can't be opened.
      case signin::Outcome::kDirectoryUnavailable:
      case signin::Outcome::kHomeUnavailable:
        out = Plain(503, "The account can't be opened now; try again later.");
        return nullptr;
      default:
        out = Challenge(401, "The user name or the password is wrong.");
        return nullptr;
    }
  }
  std::optional<auth::User> acc = opts_.door->Lookup(checked.account->Name);
  if (c && c->account == checked.account->Name) {
    base::MutexLock l(mu_);
    c->checked = c->used = now;
    c->stored = acc ? acc->PasswordHash() : "";
    c->remember = acc && !c->stored.empty();
    return c;
  }
  // The same credentials now lead to another account, so the old client is ended before a new one
  // is built under the key.
  if (c) End(key);
  // The session is registered first because Enter needs it; if Enter fails, it must be removed
  // again. Its callback lets a disconnect through the registry end this client by its key.
  auto sess = registry_.Add(r.remote, [this, key] { End(key); });
  signin::SignedIn in = opts_.door->Enter(a, checked, sess);
  if (!in.ok()) {
    registry_.Remove(*sess);
    out = Plain(503, "The account can't be opened now; try again later.");
    return nullptr;
  }
  c = std::make_shared<Client>();
  c->key = key;
  c->account = in.account;
  c->stored = acc ? acc->PasswordHash() : "";
  c->remember = acc && !c->stored.empty();
  c->fs = in.fs;
  c->sess = sess;
  c->log = in.log;
  c->remote = r.remote;
  c->checked = c->used = now;
  std::shared_ptr<Client> old;
  {
    base::MutexLock l(mu_);
    // Two first requests with the same credentials can both get this far. The later one takes over
    // the entry, and the earlier client's FS and session are closed below, outside the lock.
    auto [it, fresh] = clients_.try_emplace(key, c);
    if (!fresh) {
      old = std::move(it->second);
      it->second = c;
    }
  }
  if (old) {
    (void)old->fs->Close();
    registry_.Remove(*old->sess);
  }
  return c;
}

// Each branch fills p.response, or sets a kind that makes the caller go on with a sink or a body.
Plan Dav::Start(Request& r) {
  Plan p;
  // Answered before sign-in, so a client can ask what is supported without credentials.
  if (r.method == "OPTIONS") {
    Response w = Plain(200);
    w.Set("DAV", "1, 2");
    w.Set("MS-Author-Via", "DAV");
    w.Set("Allow", kAllow);
    w.Set("Content-Length", "0");
    p.response = std::move(w);
    return p;
  }
  auto c = SignIn(r, p.response);
  if (!c) return p;
  vfs::FS& fs = *c->fs;
  std::string path = Sub(r.path);
  const std::string& m = r.method;

  if (m == "PROPFIND") {
    std::string_view depth = r.Header("depth");
    // A missing Depth header is refused like "infinity", so one request lists at most a single
    // folder.
    if (depth != "0" && depth != "1") {
      p.response = Precondition(403, "propfind-finite-depth");
      return p;
    }
    if (HasBody(r)) {
      // The caller reads the body and then calls Answer; the XML is parsed there.
      p.kind = Plan::kReadJson;
      return p;
    }
    return Plan{Plan::kAnswer, Answer(r), nullptr};
  }
  if (m == "GET" || m == "HEAD") {
    auto st = fs.Stat(path);
    if (!st.ok()) {
      p.response = Fail(st.status());
      return p;
    }
    if (st->IsDir()) {
      Response w = Plain(405, "This is a folder; list it with PROPFIND.");
      w.Set("Allow", kAllow);
      p.response = std::move(w);
      return p;
    }
    p.response = Download(c->fs, r, path, false);
    return p;
  }
  if (m == "PUT") {
    if (path == "/") {
      p.response = Plain(405, "The home is a folder.");
      return p;
    }
    auto parent = fs.Stat(Parent(path));
    // A failed lookup for any reason other than absence keeps its own status; a parent that is
    // missing or is no folder gives 409.
    if (!parent.ok() || !parent->IsDir()) {
      p.response = parent.ok() || vfs::IsNotExist(parent.status())
                       ? Plain(409, "The folder of that file does not exist.")
                       : Fail(parent.status());
      return p;
    }
    Response refusal;
    auto sink = Upload(c->fs, path, {}, {}, refusal);
    // Only the status of Upload's refusal is kept; its body is replaced by plain text.
    if (!sink.ok()) {
      p.response = Plain(refusal.status, "The upload was refused.");
      return p;
    }
    p.kind = Plan::kStream;
    p.sink = std::make_unique<PutSink>(std::move(*sink));
    return p;
  }
  if (m == "MKCOL") {
    if (HasBody(r)) {
      p.response = Plain(415, "MKCOL takes no body.");
      return p;
    }
    if (auto st = fs.Lstat(path); st.ok()) {
      p.response = Plain(405, "That exists already.");
      return p;
    }
    auto parent = fs.Stat(Parent(path));
    if (!parent.ok() || !parent->IsDir()) {
      p.response = parent.ok() || vfs::IsNotExist(parent.status())
                       ? Plain(409, "The parent folder does not exist.")
                       : Fail(parent.status());
      return p;
    }
    base::Status s = fs.Mkdir(path, 0);
    p.response = s.ok() ? Plain(201) : Fail(s);
    return p;
  }
  if (m == "DELETE") {
    if (path == "/") {
      p.response = Plain(403, "The home can't be deleted.");
      return p;
    }
    auto st = fs.Lstat(path);
    if (!st.ok()) {
      p.response = Fail(st.status());
      return p;
    }
    // Lstat looked at the entry itself, so a link to a folder is removed as a link and its
    // target's contents stay.
    base::Status s = st->IsDir() ? fs.RemoveAll(path) : fs.Remove(path);
    p.response = s.ok() ? Plain(204) : Fail(s);
    return p;
  }
  if (m == "COPY" || m == "MOVE") {
    bool move = m == "MOVE";
    std::string_view dest = r.Header("destination");
    if (dest.empty()) {
      p.response = Plain(400, "Give a Destination.");
      return p;
    }
    std::string_view dpath = dest;
    if (dest.starts_with("http://") || dest.starts_with("https://")) {
      std::size_t hb = dest.find("//") + 2;
      std::size_t he = dest.find('/', hb);
      std::string_view host = dest.substr(hb, he == std::string_view::npos ? dest.npos : he - hb);
      if (host.find('@') != std::string_view::npos ||
          !base::EqualFoldAscii(host, r.Header("host"))) {
        p.response = Plain(502, "The destination is on another server.");
        return p;
      }
      dpath = he == std::string_view::npos ? "/" : dest.substr(he);
    }
    // The cut comes before decoding, so an escaped "?" or "#" remains part of the file name.
    std::size_t cut = dpath.find_first_of("?#");
    if (cut != std::string_view::npos) dpath = dpath.substr(0, cut);
    auto decoded = PercentDecode(dpath, false);
    if (!decoded || decoded->find('\0') != std::string::npos || !Serves(*decoded)) {
      p.response = Plain(403, "The destination is outside this WebDAV folder.");
      return p;
    }
    std::string to = Sub(*decoded);
    std::string_view ow = r.Header("overwrite");
    bool overwrite = !(ow == "F" || ow == "f");
    std::string_view depth = r.Header("depth");
    bool deep = depth != "0";
    // Both directions matter: besides copying into itself, moving "/a/b" to "/a" with overwriting
    // would delete "/a", and the source with it, before the move.
    if (path == "/" || to == "/" || Inside(to, path) || Inside(path, to)) {
      p.response = Plain(403, "A folder can't be copied or moved onto itself or into itself.");
      return p;
    }
    // The source and the target's parent are checked before an existing target is removed, so a
    // request that fails these checks costs no data.
    auto src = fs.Lstat(path);
    if (!src.ok()) {
      p.response = Fail(src.status());
      return p;
    }
    auto parent = fs.Stat(Parent(to));
    if (!parent.ok() || !parent->IsDir()) {
      p.response = parent.ok() || vfs::IsNotExist(parent.status())
                       ? Plain(409, "The destination folder does not exist.")
                       : Fail(parent.status());
      return p;
    }
    auto there = fs.Lstat(to);
    bool existed = there.ok();
    if (existed) {
      if (!overwrite) {
        p.response = Plain(412, "The destination exists.");
        return p;
      }
      // The old target goes first, because CopyFile and Mkdir need a free name.
      base::Status s = there->IsDir() ? fs.RemoveAll(to) : fs.Remove(to);
      if (!s.ok()) {
        p.response = Fail(s);
        return p;
      }
    }
    base::Status s = move ? fs.RenameNoReplace(path, to) : CopyTree(fs, path, to, deep);
    if (!s.ok()) {
      // A copy cut short is removed, unless the name was taken meanwhile.
      if (!move && base::ErrnoOf(s) != EEXIST) (void)fs.RemoveAll(to);
      p.response = Fail(s);
      return p;
    }
    // 204 tells the client that something was replaced, 201 that the name is new.
    p.response = Plain(existed ? 204 : 201);
    return p;
  }
  if (m == "PROPPATCH" || m == "LOCK" || m == "UNLOCK") {
    p.response = Plain(501, "Not supported yet.");
    return p;
  }
  Response w = Plain(405, "This method is not served here.");
  w.Set("Allow", kAllow);
  p.response = std::move(w);
  return p;
}

// Start calls this directly for a PROPFIND without a body; with one, it runs after the body was
// read. It signs in again, so a client that ended in between is checked anew.
Response Dav::Answer(Request& r) {
  Response refusal;
  auto c = SignIn(r, refusal);
  if (!c) return refusal;
  vfs::FS& fs = *c->fs;
  std::string path = Sub(r.path);
  // An empty body keeps the default kAll, the same as an allprop element.
  Wanted want;
  if (!r.body.empty()) {
    auto root = davxml::Parse(r.body);
    if (!root || !root->Is(kNs, "propfind")) return Plain(400, "The body is not a PROPFIND.");
    if (root->Child(kNs, "propname")) {
      want.kind = Wanted::kNames;
    } else if (const davxml::Element* prop = root->Child(kNs, "prop")) {
      want.kind = Wanted::kProps;
      // The names come from the parser, which allows only name characters in them, so PropTag can
      // write them back unescaped.
      for (const davxml::Element& e : prop->children) want.props.emplace_back(e.ns, e.local);
    } else if (!root->Child(kNs, "allprop")) {
      return Plain(400, "The PROPFIND names nothing.");
    }
  }
  auto st = fs.Stat(path);
  if (!st.ok()) return Fail(st.status());
  // Taken once and used for the folder and all its entries.
  Quotas q = QuotasOf(fs);
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
  body += ResponseFor(want, *st, path, q);
  // Start has let only "0" and "1" through, so anything else here means the resource alone.
  if (st->IsDir() && r.Header("depth") == "1") {
    auto list = fs.ReadDir(path);
    if (!list.ok()) return Fail(list.status());
    for (const vfs::FileInfo& e : *list) {
      if (e.IsSymlink()) continue;
      body += ResponseFor(want, e, Join(path, e.name), q);
    }
  }
  body += "</D:multistatus>\n";
  Response w;
  w.status = 207;
  w.body = std::move(body);
  w.Set("Content-Type", "application/xml; charset=utf-8");
  return w;
}

}  // namespace varuzozor::web
