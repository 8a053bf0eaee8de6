/*
 * Turns each HTTP request into a Plan or a Response. Start decodes the target, refuses changes
 * coming from other sites and passes the request to the DAV handler or to Route, which answers at
 * once, returns a sink for an upload stream, or asks for a JSON body; Answer then picks the
 * handler by path once r.body is there. Signed-in browsers sit in webs_ under the hash of their
 * cookie, and entries are erased only in End. Visitors of a link go through ShareApi, which works
 * on a file system opened for the account behind the link. The three tables share mu_, which End
 * takes itself, so it must be called without it.
 */
#include "web/api.h"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/password.h"
#include "base/random.h"
#include "vfs/path.h"
#include "vfs/usage.h"
#include "web/files.h"

namespace varuzozor::web {

namespace json = boost::json;

// SignIn fills every field before the object enters webs_, and none is assigned afterwards, so
// handlers read it without mu_. A request that holds the shared_ptr keeps the object alive after
// End, but the FS in it is closed by then.
struct Api::Web {
  std::string key;  // SHA-256 of the cookie value
  std::string account;
  // Taken at sign-in. Me shows it and CreateShare tests it.
  vfs::Perms perms;
  bool configured = false;  // a configured account (not a directory person)
  std::shared_ptr<vfs::FS> fs;
  std::shared_ptr<session::Session> sess;
  base::Logger log;  // names the account and the address it signed in from
  std::string remote;
  // Set once to since + kSessionLife. Requests don't extend it, so a busy session ends at the same
  // moment as an idle one.
  base::SysTime expiry{};
  // Orders the sessions of one account when SignIn looks for the oldest.
  base::SysTime since{};
};

namespace {

// Gives 64 hex digits for 32 random bytes, which is the length SessionOf and Unlocked expect of a
// cookie. Without random bytes the process stops, since a predictable token would open somebody's
// session.
std::string Random32() {
  unsigned char raw[32];
  if (!base::RandomBytes(raw, sizeof raw).ok()) std::abort();
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

// Counts every other method as a change, unknown ones too, so a new method gets the origin check
// by default.
bool Changes(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// A request that changes something must come from this page: browsers say
// where a request comes from, and any other site is refused.
bool SameOrigin(const Request& r) {
  std::string_view site = r.Header("sec-fetch-site");
  // When the header is there it decides alone and Origin isn't read. "none" means the user opened
  // the address directly; "same-site", a sibling host, is refused along with "cross-site".
  if (!site.empty()) return site == "same-origin" || site == "none";
  std::string_view origin = r.Header("origin");
  if (origin.empty()) return true;  // not a browser
  // Origin carries the scheme, the host and any unusual port, and Host carries the same host and
  // port, so the two texts must match exactly. An Origin of "null" never matches.
  std::string want = std::string(r.tls ? "https://" : "http://") + std::string(r.Header("host"));
  return origin == want;
}

// An HTML form can't send this type, and a script on another site needs a CORS preflight for it,
// so the test backs up the origin check. Parameters are cut off first: "application/json;
// charset=utf-8" passes.
bool JsonBody(const Request& r) {
  std::string_view t = r.Header("content-type");
  std::size_t semi = t.find(';');
  if (semi != std::string_view::npos) t = t.substr(0, semi);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return base::EqualFoldAscii(t, "application/json");
}

// Searches all Cookie headers and returns the first match; an absent cookie and an empty one both
// give "". The header name is compared in lower case only, so r.headers must hold it that way.
std::string CookieValue(const Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k != "cookie") continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view one = rest.substr(0, semi);
      // Without a further ';' the rest becomes empty, which ends the loop. "a=1; b=2" gives "a=1",
      // then " b=2", whose leading space is dropped below.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
      std::size_t eq = one.find('=');
      if (eq != std::string_view::npos && one.substr(0, eq) == name) {
        return std::string(one.substr(eq + 1));
      }
    }
  }
  return "";
}

// HttpOnly keeps the value from page scripts, and SameSite=Strict keeps browsers from sending it
// with requests other sites start. A max_age of 0 makes the browser delete the cookie. Nothing is
// escaped here, so the arguments must not contain ';'.
std::string SetCookie(std::string_view name, std::string_view value, std::string_view path,
                      int64_t max_age, bool secure) {
  std::string c = std::string(name) + "=" + std::string(value) + "; Path=" + std::string(path) +
                  "; Max-Age=" + std::to_string(max_age) + "; HttpOnly; SameSite=Strict";
  // Browsers don't send a Secure cookie over plain HTTP, so setting it there would lose the
  // session at once.
  if (secure) c += "; Secure";
  return c;
}

json::array PermWords(const vfs::Perms& p) {
  json::array a;
  if (p.Read) a.push_back("read");
  if (p.Write) a.push_back("write");
  if (p.Delete) a.push_back("delete");
  if (p.List) a.push_back("list");
  return a;
}

// Has three results: nullopt when the parameter is absent or empty, -1 when it is no usable
// number, otherwise the value. "12x", "-5" and a number too large for int64_t all give -1, so
// callers must test for < 0 after filling in a default.
std::optional<int64_t> IntParam(const Request& r, std::string_view name) {
  std::string v = r.Query(name);
  if (v.empty()) return std::nullopt;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || out < 0) return -1;
  return out;
}

// The path as the client sees it: "/" and the cleaned path below the home.
std::optional<std::string> Shown(std::string_view client) {
  auto local = vfs::LocalPath(client);
  if (!local) return std::nullopt;
  // LocalPath writes the home itself as "."; anything else comes without a leading slash, so "a/b"
  // becomes "/a/b".
  return *local == "." ? std::string("/") : "/" + *local;
}

Response NoStore(Response w) {
  w.Set("Cache-Control", "no-store");
  return w;
}

std::string TimeText(base::SysTime t) { return base::FormatRFC3339Nano(base::UtcTimestamp(t)); }

// A missing key and a value of another type both read as "", so {"user": 5} is treated like a body
// without a user.
std::string Str(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

// Gives nullopt both for text that doesn't parse within the limits and for valid JSON that is no
// object, such as a list.
std::optional<json::object> ParseObject(const std::string& body) {
  auto v = base::ParseJson(body, base::JsonLimits{kMaxJsonBody, 8});
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

// Collects every value of a repeated parameter in order: "path=%2Fa&path=%2Fb" gives "/a" and
// "/b". The split comes before decoding, so an encoded '&' stays part of its value. Names are
// compared undecoded.
std::vector<std::string> QueryAll(const Request& r, std::string_view name) {
  std::vector<std::string> out;
  std::string_view q = r.query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view one = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    std::size_t eq = one.find('=');
    std::string_view k = one.substr(0, eq);
    if (k != name) continue;
    auto v = PercentDecode(eq == std::string_view::npos ? "" : one.substr(eq + 1), true);
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

Api::Api(ApiOptions opts) : opts_(std::move(opts)), registry_("web") {}

// Closes the FS of each session and takes its registry entry out while registry_ still exists.
Api::~Api() { EndAll(); }

// Sessions, unlocks and links expire by this clock; only the FS cache in LinkFS uses the steady
// clock.
base::SysTime Api::Now() const {
  if (opts_.now) return opts_.now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Refusals are marked no-store too, or a cached 401 could still be shown after a sign-in.
Response Api::Refuse(int status, std::string_view message) {
  return NoStore(ErrorResponse(status, message));
}

// The target is split at the first '?' before decoding, so "%3F" stays part of a file name. The
// query is kept encoded, because decoding it here would mix '&' inside values with the separators.
Plan Api::Start(Request& r) {
  std::size_t q = r.target.find('?');
  std::string_view raw_path = std::string_view(r.target).substr(0, q);
  r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
  auto decoded = PercentDecode(raw_path, false);
  Plan p;
  // A NUL would end the path early in any C string call, so such a request goes no further.
  if (!decoded || decoded->find('\0') != std::string::npos) {
    p.response = Refuse(400, "The address can't be read.");
    return p;
  }
  r.path = std::move(*decoded);
  // Stands ahead of both the DAV handler and Route, so neither has to repeat it.
  if (Changes(r.method) && !SameOrigin(r)) {
    p.response = Refuse(403, "The request does not come from this page.");
    return p;
  }
  if (opts_.dav && Dav::Serves(r.path)) return opts_.dav->Start(r);
  return Route(r);
}

// The order of the tests is the access rule: page files, sign-in and links come before SessionOf,
// and whatever follows it needs a valid cookie. A new route for signed-in users belongs below that
// call.
Plan Api::Route(Request& r) {
  Plan p;
  const std::string& path = r.path;
  // Only the type can be checked here, as the body hasn't been read; kReadJson asks for it, and
  // Answer takes over from there. The lambda returns a captured p, which isn't moved implicitly,
  // hence std::move.
  auto json_route = [&]() {
    if (!JsonBody(r)) {
      p.response = Refuse(415, "The body must be JSON (Content-Type: application/json).");
      return std::move(p);
    }
    p.kind = Plan::kReadJson;
    return std::move(p);
  };
  // The page: "/" and its files, and a link's page.
  if (r.method == "GET" || r.method == "HEAD") {
    // "/" and "/s/abc" both get the page, while "/files.js" stands for itself. The name is only
    // looked up in the assets map, so it never reaches a file system.
    std::string asset = path == "/" || path.starts_with("/s/") ? "/index.html" : path;
    // "/s/abc/api/info" must fall through to ShareApi instead of receiving the page.
    if (!path.starts_with("/api/") &&
        !(path.starts_with("/s/") && path.find("/api/") != path.npos)) {
      auto it = opts_.assets.find(asset);
      if (it == opts_.assets.end()) {
        p.response = Refuse(404, "No such page.");
        return p;
      }
      Response w;
      w.body = it->second.body;
      w.Set("Content-Type", it->second.type);
      // no-cache lets the browser keep a file but makes it ask again before using it; the page
      // itself is not kept at all.
      w.Set("Cache-Control", asset == "/index.html" ? "no-store" : "no-cache");
      // Scripts, styles and connections are limited to this origin and inline scripts don't run,
      // so markup that slips into a file name can't execute. frame-ancestors and X-Frame-Options
      // both forbid framing, the latter for older browsers.
      w.Set("Content-Security-Policy",
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'");
      w.Set("X-Frame-Options", "DENY");
      w.Set("X-Content-Type-Options", "nosniff");
      w.Set("Referrer-Policy", "no-referrer");
      p.response = std::move(w);
      return p;
    }
  }
  if (path == "/api/signin" && r.method == "POST") return json_route();
  if (path.starts_with("/s/")) {
    // For "/s/abc/api/files" the id is "abc" and sub is "/api/files", which becomes "files" once
    // its five-character prefix is removed.
    std::string_view rest = std::string_view(path).substr(3);
    std::size_t slash = rest.find('/');
    std::string_view id = rest.substr(0, slash);
    std::string_view sub = slash == std::string_view::npos ? "" : rest.substr(slash);
    if (!sub.starts_with("/api/")) {
      p.response = Refuse(404, "No such page.");
      return p;
    }
    sub.remove_prefix(5);
    // The link isn't looked up yet; Answer does that when the body has arrived.
    if (sub == "unlock" && r.method == "POST") return json_route();
    return ShareApi(r, id, sub);
  }
  if (!path.starts_with("/api/")) {
    p.response = Refuse(404, "No such page.");
    return p;
  }
  auto w = SessionOf(r);
  if (!w) {
    p.response = Refuse(401, "Sign in first.");
    return p;
  }
  std::string_view sub = std::string_view(path).substr(5);
  if (sub == "signout" && r.method == "POST") {
    End(w->key);
    Response out;
    out.status = 204;
    // Path must equal the one used at sign-in, or the browser would keep the old cookie beside
    // this one.
    out.Set("Set-Cookie", SetCookie(kCookie, "", "/", 0, r.tls));
    p.response = NoStore(std::move(out));
    return p;
  }
  if (sub == "me" && r.method == "GET") {
    p.response = Me(*w);
    return p;
  }
  // Answer looks the session up again, because it may end while the body is being read.
  if ((sub == "rename" || sub == "shares" || sub == "password") && r.method == "POST") {
    return json_route();
  }
  if (sub == "shares" && r.method == "GET") {
    json::array list;
    // The list carries only the hash as "ref", which is enough to revoke a link but not to rebuild
    // its address.
    for (const Share& s : opts_.shares->List(w->account)) {
      list.push_back(json::object{
          {"ref", s.hash},
          {"path", s.path},
          {"kind", s.kind},
          {"created", TimeText(s.created)},
          {"expires", TimeText(s.expires)},
          {"password", !s.password_hash.empty()},
          {"max_uses", s.max_uses},
          {"uses", s.uses},
          {"expired", s.expires <= Now() || (s.max_uses > 0 && s.uses >= s.max_uses)}});
    }
    p.response =
        NoStore(JsonResponse(200, base::ToJson(json::object{{"shares", std::move(list)}})));
    return p;
  }
  if (sub.starts_with("shares/") && r.method == "DELETE") {
    std::string ref(sub.substr(7));
    // A text of 32 characters is taken for the link's id and hashed; any other length is used as
    // the "ref" from the list.
    if (ref.size() == 32) ref = Shares::HashOf(ref);
    auto gone = opts_.shares->Revoke(ref, w->account);
    // Every failure gives the same 404, so the answer doesn't tell whether the link exists under
    // another account.
    if (!gone.ok()) {
      p.response = Refuse(404, "No such link.");
      return p;
    }
    w->log.Info(
        "share_revoked",
        {{"share", gone->hash}, {"user", w->account}, {"path", gone->path}, {"remote", r.remote}});
    Response out;
    out.status = 204;
    p.response = NoStore(std::move(out));
    return p;
  }
  return FileApi(r, w, sub);
}

// Handles the requests for which Route asked for a body. Cookie, link and path are examined
// afresh, since a session or link can end between the two calls.
Response Api::Answer(Request& r) {
  if (opts_.dav && Dav::Serves(r.path)) return opts_.dav->Answer(r);
  if (r.path == "/api/signin") return SignIn(r);
  if (r.path.starts_with("/s/")) {
    std::string_view rest = std::string_view(r.path).substr(3);
    std::string id(rest.substr(0, rest.find('/')));
    auto [state, sh] = opts_.shares->Find(id, Now());
    if (state == ShareState::kMissing) return Refuse(404, "No such link.");
    if (state == ShareState::kGone) return Refuse(410, "This link has expired or was revoked.");
    return Unlock(r, sh);
  }
  auto w = SessionOf(r);
  if (!w) return Refuse(401, "Sign in first.");
  auto body = ParseObject(r.body);
  if (!body) return Refuse(400, "The body is not a JSON object.");
  if (r.path == "/api/rename") {
    auto from = Shown(Str(*body, "from"));
    auto to = Shown(Str(*body, "to"));
    // The home itself can be neither moved nor used as a target.
    if (!from || !to || *from == "/" || *to == "/") return Refuse(400, "Give \"from\" and \"to\".");
    if (base::Status s = w->fs->RenameNoReplace(*from, *to); !s.ok()) return NoStore(FsError(s));
    Response out;
    out.status = 204;
    return NoStore(std::move(out));
  }
  if (r.path == "/api/shares") return CreateShare(r, *w);
  if (r.path == "/api/password") return ChangePassword(r, *w);
  return Refuse(404, "No such request.");
}

// Runs in a fixed order: password, room in the table, registry entry, Enter, table entry, cookie.
// Each early return has to undo what the steps before it left behind. ChangePassword calls this as
// well, with a request it builds itself.
Response Api::SignIn(Request& r) {
  auto body = ParseObject(r.body);
  if (!body) return Refuse(400, "The body is not a JSON object.");
  std::string user = Str(*body, "user"), password = Str(*body, "password");
  if (user.empty() || user.size() > 256 || password.size() > 1024) {
    return Refuse(400, "Give a user name and a password.");
  }
  signin::Attempt a{
      opts_.log.With({{"remote", r.remote}}), guard::Address::FromRemote(r.remote), user, {}};
  signin::Checked checked = opts_.door->Password(a, password);
  // An unknown user and a wrong password share the default answer, so a caller can't find out
  // which names exist.
  auto refuse = [&](signin::Outcome o) {
    switch (o) {
      case signin::Outcome::kBlocked: {
        Response w = Refuse(429, "Too many wrong passwords from this address; try again later.");
        w.Set("Retry-After", "60");
        return w;
      }
      case signin::Outcome::kDirectoryUnavailable:
      case signin::Outcome::kHomeUnavailable:
        return Refuse(503, "The account can't be opened now; try again later.");
      default:
        return Refuse(401, "The user name or the password is wrong.");
    }
  };
  if (!checked.ok()) return refuse(checked.outcome);
  {
    base::MutexLock l(mu_);
    // Tested before the token and the registry entry are made, so a refusal leaves nothing to
    // undo. The lock ends with this block because Enter must not run under it.
    if (webs_.size() >= kMaxSessions) {
      return Refuse(503, "Too many people are signed in; try again later.");
    }
  }
  // The token goes only to the browser; the table knows its hash, so the keys in memory can't be
  // used as cookies.
  std::string token = Random32();
  std::string key = base::Sha256Hex(token);
  // The callback names the session by key rather than by pointer, so it does nothing once that
  // session has ended.
  auto sess = registry_.Add(r.remote, [this, key] { End(key); });
  signin::SignedIn in = opts_.door->Enter(a, checked, sess);
  if (!in.ok()) {
    // The session isn't in webs_ yet, so End wouldn't find it and the entry has to be removed by
    // hand.
    registry_.Remove(*sess);
    return refuse(in.outcome);
  }
  auto web = std::make_shared<Web>();
  web->key = key;
  web->account = in.account;
  web->perms = checked.account->Perms;
  // Remembered so that SessionOf ends the session when Lookup stops finding the account. For a
  // directory person Lookup finds nothing from the start, so that test must not apply.
  web->configured = opts_.door->Lookup(in.account).has_value();
  web->fs = in.fs;
  web->sess = sess;
  web->log = in.log;
  web->remote = r.remote;
  web->since = Now();
  web->expiry = web->since + kSessionLife;
  std::string oldest;
  {
    base::MutexLock l(mu_);
    std::size_t mine = 0;
    base::SysTime first = base::SysTime::max();
    for (const auto& [k, v] : webs_) {
      if (v->account != web->account) continue;
      ++mine;
      if (v->since < first) {
        first = v->since;
        oldest = k;
      }
    }
    // mine counts the sessions before this one. With 31 nothing is ended; with 32 the oldest goes
    // and the account is back at 32.
    if (mine < kSessionsPerAccount) oldest.clear();
    webs_[key] = web;
  }
  // End locks mu_ itself, so it can only run after the block above.
  if (!oldest.empty()) End(oldest);
  Response w = Me(*web);
  w.Set("Set-Cookie",
        SetCookie(kCookie, token, "/",
                  std::chrono::duration_cast<std::chrono::seconds>(kSessionLife).count(), r.tls));
  return w;
}

// Checks the old password, stores the new one, then signs in afresh. w stays readable after its
// session has ended because Answer holds the shared_ptr.
Response Api::ChangePassword(Request& r, const Web& w) {
  auto body = ParseObject(r.body);
  if (!body) return Refuse(400, "The body is not a JSON object.");
  if (!opts_.set_password || !w.configured) {
    return Refuse(403, "The password of this account is kept elsewhere; it can't be changed here.");
  }
  std::string old_pw = Str(*body, "old"), new_pw = Str(*body, "new");
  // size() counts bytes, so a letter that takes two bytes in UTF-8 counts twice.
  if (new_pw.size() < 8 || new_pw.size() > 72) {
    return Refuse(400, "The new password needs 8 to 72 characters.");
  }
  // The old password is checked like a sign-in: a wrong one counts.
  signin::Attempt a{w.log, guard::Address::FromRemote(r.remote), w.account, {}};
  signin::Checked checked = opts_.door->Password(a, old_pw);
  if (checked.outcome == signin::Outcome::kBlocked) {
    Response out = Refuse(429, "Too many wrong passwords from this address; try again later.");
    out.Set("Retry-After", "60");
    return out;
  }
  // The door must also have resolved the name to this very account; a valid password for another
  // one isn't enough.
  if (!checked.ok() || !checked.account || checked.account->Name != w.account) {
    return Refuse(403, "The current password is wrong.");
  }
  if (base::Status s = opts_.set_password(w.account, new_pw); !s.ok()) {
    // The cause goes to the log only; the browser gets a general message.
    w.log.Warn("password_change_failed", {{"error", s.message()}});
    return Refuse(500, "The password could not be changed.");
  }
  // The change ended every browser session of the account; this one signs
  // in again with the new password.
  Request again;
  // SignIn reads the address, the TLS flag and the body, so those have to be filled in; its reply
  // carries the cookie of the new session.
  again.remote = r.remote;
  again.tls = r.tls;
  again.headers = r.headers;
  again.body = base::ToJson(json::object{{"user", w.account}, {"password", new_pw}});
  return SignIn(again);
}

// Also the body of a successful sign-in, so the page needs no second request. An FS without a
// usage counter reports 0 bytes used.
Response Api::Me(const Web& w) const {
  vfs::Quota q = w.fs->quota();
  int64_t used = w.fs->usage() ? w.fs->usage()->Get().bytes : 0;
  return NoStore(JsonResponse(200, base::ToJson(json::object{{"user", w.account},
                                                             {"perms", PermWords(w.perms)},
                                                             {"quota_bytes", q.bytes},
                                                             {"used_bytes", used}})));
}

std::shared_ptr<Api::Web> Api::SessionOf(const Request& r) {
  std::string token = CookieValue(r, kCookie);
  // A value of any other length can't be one of our tokens, so it isn't hashed or looked up.
  if (token.size() != 64) return nullptr;
  std::string key = base::Sha256Hex(token);
  std::shared_ptr<Web> w;
  {
    base::MutexLock l(mu_);
    auto it = webs_.find(key);
    if (it == webs_.end()) return nullptr;
    w = it->second;
  }
  // No timer ends sessions; an expired one stays in the table until its cookie is used again or
  // something else calls End. The moment of expiry already counts as expired: a sign-in at 08:00
  // is refused from 20:00 on.
  if (Now() >= w->expiry || (w->configured && !opts_.door->Lookup(w->account))) {
    End(key);
    return nullptr;
  }
  return w;
}

// Taking the entry out under the lock decides who ends the session: of two callers at once, one
// gets it and the other returns. Close, registry and log follow after the lock, as they may be
// slow or call back.
void Api::End(const std::string& key) {
  std::shared_ptr<Web> w;
  {
    base::MutexLock l(mu_);
    auto it = webs_.find(key);
    if (it == webs_.end()) return;
    w = std::move(it->second);
    webs_.erase(it);
  }
  (void)w->fs->Close();
  registry_.Remove(*w->sess);
  w->log.Info("disconnect", {{"remote", w->remote}});
}

// The id is the registry's own, not a key of webs_; the callback given in SignIn leads from one to
// the other.
bool Api::Disconnect(const std::string& id) { return registry_.Disconnect(id); }

void Api::EndAll() {
  std::vector<std::string> keys;
  {
    base::MutexLock l(mu_);
    // The keys are copied because End locks mu_ and erases from webs_, which would deadlock and
    // break this loop if called inside it.
    for (const auto& [k, v] : webs_) keys.push_back(k);
  }
  for (const auto& k : keys) End(k);
}

// The path is cleaned before any route is chosen, and a missing one means the home. Routes that
// can't work on the home refuse "/" themselves.
Plan Api::FileApi(Request& r, const std::shared_ptr<Web>& w, std::string_view sub) {
  Plan p;
  std::string raw = r.Query("path");
  auto shown = Shown(raw.empty() ? "/" : raw);
  if (!shown) {
    p.response = Refuse(400, "That path can't be used.");
    return p;
  }
  if (sub == "files" && r.method == "GET") {
    auto offset = IntParam(r, "offset").value_or(0);
    auto limit = IntParam(r, "limit").value_or(kMaxListPage);
    if (offset < 0 || limit < 0) {
      p.response = Refuse(400, "offset and limit must be whole numbers.");
      return p;
    }
    // The path to show and the path to open are the same here; ShareApi passes two different ones.
    p.response = NoStore(List(*w->fs, *shown, *shown, offset, limit));
    return p;
  }
  if (sub == "file" && (r.method == "GET" || r.method == "HEAD")) {
    p.response = Download(w->fs, r, *shown, r.Query("download") == "1");
    return p;
  }
  if (sub == "zip" && r.method == "GET") {
    std::vector<std::string> paths;
    for (const std::string& one : QueryAll(r, "path")) {
      auto s = Shown(one);
      if (!s) {
        p.response = Refuse(400, "That path can't be used.");
        return p;
      }
      paths.push_back(*s);
    }
    if (paths.empty()) paths.push_back("/");
    // A single "/a/b" is named "b", several paths are named "files", and the home, whose base name
    // is empty, takes the account's name.
    std::string name = paths.size() == 1 ? BaseName(paths[0]) : "files";
    if (name.empty()) name = w->account;
    p.response = Zip(w->fs, std::move(paths), name);
    return p;
  }
  if (sub == "file" && r.method == "PUT") {
    if (*shown == "/") {
      p.response = Refuse(400, "Give the path of the new file.");
      return p;
    }
    UploadMode mode;
    // Presence alone selects resuming, so offset=0 is a resumed upload at the start and not the
    // same as leaving the parameter out.
    if (auto off = IntParam(r, "offset")) {
      if (*off < 0) {
        p.response = Refuse(400, "offset must be a whole number.");
        return p;
      }
      mode.resume = true;
      mode.offset = *off;
    }
    // On failure Upload has put the reason into p.response; on success the body is streamed into
    // the sink and never gathered in r.body.
    auto sink = Upload(w->fs, *shown, mode, nullptr, p.response);
    if (!sink.ok()) {
      p.response = NoStore(std::move(p.response));
      return p;
    }
    p.kind = Plan::kStream;
    p.sink = std::move(*sink);
    return p;
  }
  if (sub == "mkdir" && r.method == "POST") {
    base::Status s = w->fs->Mkdir(*shown, 0);
    if (!s.ok()) {
      p.response = NoStore(FsError(s));
      return p;
    }
    p.response = NoStore(JsonResponse(201, base::ToJson(json::object{{"path", *shown}})));
    return p;
  }
  if (sub == "file" && r.method == "DELETE") {
    if (*shown == "/") {
      p.response = Refuse(400, "The home folder can't be removed.");
      return p;
    }
    // Lstat looks at a symbolic link itself, so a link to a folder counts as no folder and can't
    // lead RemoveAll into its target.
    auto st = w->fs->Lstat(*shown);
    // Starts with the result of the lookup, so a missing path reaches the error answer below
    // without a removal being tried.
    base::Status s = st.status();
    if (st.ok()) {
      // RemoveAll runs only for a folder with recursive=1; everything else goes to Remove.
      if (st->IsDir() && r.Query("recursive") != "1") {
        s = w->fs->Remove(*shown);
      } else {
        s = st->IsDir() ? w->fs->RemoveAll(*shown) : w->fs->Remove(*shown);
      }
    }
    if (!s.ok()) {
      p.response = NoStore(FsError(s));
      return p;
    }
    Response out;
    out.status = 204;
    p.response = NoStore(std::move(out));
    return p;
  }
  p.response = Refuse(404, "No such request.");
  return p;
}

Response Api::CreateShare(Request& r, const Web& w) {
  auto body = ParseObject(r.body);
  if (!body) return Refuse(400, "The body is not a JSON object.");
  auto shown = Shown(Str(*body, "path"));
  if (!shown) return Refuse(400, "That path can't be used.");
  Shares::NewShare n;
  n.user = w.account;
  n.path = *shown;
  n.kind = Str(*body, "kind");
  n.password = Str(*body, "password");
  for (auto [name, out] :
       {std::pair{"expires_hours", &n.expires_hours}, std::pair{"max_uses", &n.max_uses}}) {
    const json::value* v = body->if_contains(name);
    // Absent and null both keep the default in NewShare. Other types are refused, so 1.5 or "3"
    // isn't quietly rounded or converted.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_int64()) return Refuse(400, std::string(name) + " must be a whole number.");
    *out = v->as_int64();
  }
  // The right the link uses must be the account's now, and the target must
  // be what the kind serves.
  auto st = w.fs->Stat(*shown);
  if (!st.ok()) return NoStore(FsError(st.status()));
  if (n.kind == "download" && !w.perms.Read) {
    return Refuse(403, "A download link needs the right to read.");
  }
  if (n.kind == "upload" && (!w.perms.Write || !st->IsDir())) {
    // A missing right gives 403; with the right in place, a target that is no folder gives 400.
    return Refuse(w.perms.Write ? 400 : 403,
                  "An upload link needs a folder and the right to write.");
  }
  auto made = opts_.shares->Create(n, Now());
  if (!made.ok()) return Refuse(400, made.status().message());
  // The id leaves the server only in this answer; the log and later lists use the hash.
  auto& [id, sh] = *made;
  w.log.Info("share_created", {{"share", sh.hash},
                               {"user", w.account},
                               {"path", sh.path},
                               {"kind", sh.kind},
                               {"remote", r.remote}});
  std::string host(r.Header("host"));
  // Built from the Host header, so the link works under the name the browser used to get here.
  std::string url = std::string(r.tls ? "https://" : "http://") + host + "/s/" + id;
  return NoStore(JsonResponse(
      201, base::ToJson(json::object{
               {"id", id}, {"ref", sh.hash}, {"url", url}, {"expires", TimeText(sh.expires)}})));
}

std::shared_ptr<vfs::FS> Api::LinkFS(const Share& sh, const Request& r) {
  auto now = std::chrono::steady_clock::now();
  // Asked every time, so a removed account's links stop at once and a
  // changed one gets an FS with what it has now.
  auto user = opts_.door->Lookup(sh.user);
  if (!user) return nullptr;
  const vfs::Perms& pm = user->Perms;
  // Home and rights are part of the key, so a change to either misses the cache and opens a new
  // FS; a right to read and list ends the key in "|rl". The entry under the old key is no longer
  // asked for and ages out.
  std::string key = sh.hash + "|" + user->Home + "|" + (pm.Read ? "r" : "") +
                    (pm.Write ? "w" : "") + (pm.Delete ? "d" : "") + (pm.List ? "l" : "");
  {
    base::MutexLock l(mu_);
    auto it = link_fs_.find(key);
    if (it != link_fs_.end() && it->second.until > now) return it->second.fs;
  }
  // The account signs in on the link's behalf: the same FS, with the same
  // rights, limits and quota, as its own sign-in gets.
  signin::Attempt a{opts_.log.With({{"remote", r.remote}, {"share", sh.hash}}),
                    guard::Address::FromRemote(r.remote),
                    sh.user,
                    {}};
  // The visitor doesn't know the account's password, so the outcome is filled in here instead of
  // asking the door. What permits it is the link, which ShareApi has checked by now.
  signin::Checked c{signin::Outcome::kSignedIn, signin::Method::kPassword, *user};
  signin::SignedIn in = opts_.door->Enter(a, c, nullptr);
  if (!in.ok()) return nullptr;
  std::vector<std::shared_ptr<vfs::FS>> old;
  {
    base::MutexLock l(mu_);
    for (auto it = link_fs_.begin(); it != link_fs_.end();) {
      // The size is read again at each step: with 1030 live entries six are dropped and the rest
      // stay. Expired ones go in any case.
      if (it->second.until <= now || link_fs_.size() > 1024) {
        old.push_back(std::move(it->second.fs));
        it = link_fs_.erase(it);
      } else {
        ++it;
      }
    }
    // The two minutes run from the opening and aren't extended by use.
    link_fs_[key] = LinkHome{in.fs, now + std::chrono::minutes(2)};
  }
  // Closing waits until mu_ is free, so other requests aren't held up by it.
  for (auto& fs : old) (void)fs->Close();
  return in.fs;
}

bool Api::Unlocked(const Request& r, const Share& sh) {
  if (sh.password_hash.empty()) return true;
  std::string token = CookieValue(r, kShareCookie);
  if (token.size() != 64) return false;
  std::string key = base::Sha256Hex(token);
  base::MutexLock l(mu_);
  auto it = unlocks_.find(key);
  // The entry must name this very link, or the cookie of one unlocked link would open every other.
  return it != unlocks_.end() && it->second.share == sh.hash && it->second.until > Now();
}

Response Api::Unlock(Request& r, const Share& sh) {
  auto body = ParseObject(r.body);
  if (!body) return Refuse(400, "The body is not a JSON object.");
  // There is nothing to unlock, and Unlocked says yes without a cookie, so none is set.
  if (sh.password_hash.empty()) {
    Response w;
    w.status = 204;
    return NoStore(std::move(w));
  }
  auto addr = guard::Address::FromRemote(r.remote);
  // Asked before the comparison, so a blocked address neither costs a slow bcrypt run nor learns
  // whether its guess was right.
  if (opts_.guard != nullptr && addr && opts_.guard->Blocked(*addr)) {
    Response w = Refuse(429, "Too many wrong passwords from this address; try again later.");
    w.Set("Retry-After", "60");
    return w;
  }
  if (!base::BcryptCompare(sh.password_hash, Str(*body, "password"))) {
    if (opts_.guard != nullptr && addr) opts_.guard->LoginFailed(*addr);
    opts_.log.Warn("share_password_failed", {{"share", sh.hash}, {"remote", r.remote}});
    return Refuse(401, "The password is wrong.");
  }
  std::string token = Random32();
  {
    base::MutexLock l(mu_);
    base::SysTime now = Now();
    // Expired entries go first, so the limit is measured against live ones.
    std::erase_if(unlocks_, [&](const auto& kv) { return kv.second.until <= now; });
    if (unlocks_.size() >= kMaxUnlocks) unlocks_.erase(unlocks_.begin());
    unlocks_[base::Sha256Hex(token)] = UnlockEntry{sh.hash, now + kSessionLife};
  }
  // "/s/abc/api/unlock" loses its last 11 characters and leaves "/s/abc". With that as the
  // cookie's path the browser sends it to this link only, and several links can be unlocked side
  // by side under one cookie name.
  std::string path = r.path.substr(0, r.path.size() - std::string_view("/api/unlock").size());
  Response w;
  w.status = 204;
  w.Set("Set-Cookie",
        SetCookie(kShareCookie, token, path,
                  std::chrono::duration_cast<std::chrono::seconds>(kSessionLife).count(), r.tls));
  return NoStore(std::move(w));
}

// Checks in order the link, its password, its account and the path, and only then looks at what is
// asked. Just "info" is answered earlier, since the page needs it to know whether to ask for a
// password; it gives the base name, not the place in the home.
Plan Api::ShareApi(Request& r, std::string_view id, std::string_view sub) {
  Plan p;
  auto [state, sh] = opts_.shares->Find(id, Now());
  if (state == ShareState::kMissing) {
    p.response = Refuse(404, "No such link.");
    return p;
  }
  if (state == ShareState::kGone) {
    p.response = Refuse(410, "This link has expired or was revoked.");
    return p;
  }
  if (sub == "info" && r.method == "GET") {
    p.response =
        NoStore(JsonResponse(200, base::ToJson(json::object{{"kind", sh.kind},
                                                            {"name", BaseName(sh.path)},
                                                            {"password", !sh.password_hash.empty()},
                                                            {"unlocked", Unlocked(r, sh)},
                                                            {"expires", TimeText(sh.expires)}})));
    return p;
  }
  if (!Unlocked(r, sh)) {
    p.response = Refuse(401, "This link needs its password.");
    return p;
  }
  auto fs = LinkFS(sh, r);
  if (!fs) {
    p.response = Refuse(410, "The account of this link can't be reached.");
    return p;
  }
  // Paths under the link: cleaned so they can't climb above it, and no
  // link below it is followed, so nothing outside the shared folder shows.
  std::string raw = r.Query("path");
  auto local = vfs::LocalPath(raw.empty() ? "/" : raw);
  if (!local) {
    p.response = Refuse(400, "That path can't be used.");
    return p;
  }
  auto top = fs->Lstat(sh.path);
  // The shared item may have been replaced since the link was made, so it is examined on every
  // request; a symbolic link in its place counts as gone.
  if (!top.ok() || top->IsSymlink()) {
    p.response = Refuse(410, "The shared file or folder is gone.");
    return p;
  }
  std::string full = sh.path;
  std::string shown = "/";
  if (*local != ".") {
    // A shared file has nothing below it, so only the empty path is valid there.
    if (!top->IsDir()) {
      p.response = Refuse(404, "No such file or folder.");
      return p;
    }
    std::string_view rest = *local;
    // Tests every step, not just the last: for "/pub" and "a/b.txt" it looks at "/pub/a" and then
    // "/pub/a/b.txt". A symbolic link in the middle would otherwise be followed unseen.
    while (!rest.empty()) {
      std::size_t slash = rest.find('/');
      std::string_view el = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      // A shared home is "/" and is replaced by "" here, so the result is "/a" and not "//a".
      full = (full == "/" ? "" : full) + "/" + std::string(el);
      auto st = fs->Lstat(full);
      if (st.ok() && st->IsSymlink()) {
        p.response = Refuse(403, "That path leads outside the shared folder.");
        return p;
      }
      // Only the last element may be missing, and only for PUT, because the file to be uploaded
      // doesn't exist yet.
      if (!st.ok() && !(rest.empty() && r.method == "PUT")) {
        p.response = NoStore(FsError(st.status()));
        return p;
      }
    }
    // Relative to the link, so a visitor doesn't learn where the folder lies in the home.
    shown = "/" + *local;
  }
  const bool upload = sh.kind == "upload";
  auto log = opts_.log.With({{"share", sh.hash}, {"user", sh.user}, {"remote", r.remote}});
  if (!upload && sub == "files" && r.method == "GET") {
    auto offset = IntParam(r, "offset").value_or(0);
    auto limit = IntParam(r, "limit").value_or(kMaxListPage);
    if (offset < 0 || limit < 0) {
      p.response = Refuse(400, "offset and limit must be whole numbers.");
      return p;
    }
    p.response = NoStore(List(*fs, shown, full, offset, limit));
    return p;
  }
  if (!upload && (sub == "file" || sub == "zip") && (r.method == "GET" || r.method == "HEAD")) {
    bool head = r.method == "HEAD";
    // Find has passed already, but another request may have taken the last use since. The use is
    // counted before Download or Zip runs, so a GET that fails there has still spent one; HEAD and
    // listings are free.
    if (!head && opts_.shares->Use(sh.hash, Now()) != ShareState::kOk) {
      p.response = Refuse(410, "This link has been used up.");
      return p;
    }
    if (!head) log.Info("share_download", {{"path", full}});
    if (sub == "file") {
      p.response = Download(fs, r, full, r.Query("download") == "1");
    } else {
      std::string name = BaseName(full);
      p.response = Zip(fs, {full}, name.empty() ? "files" : name);
    }
    return p;
  }
  if (upload && sub == "file" && r.method == "PUT") {
    // New files straight into the shared folder, never over another.
    if (local->find('/') != std::string::npos || *local == ".") {
      p.response = Refuse(400, "Give the name of the new file.");
      return p;
    }
    if (opts_.shares->Use(sh.hash, Now()) != ShareState::kOk) {
      p.response = Refuse(410, "This link has been used up.");
      return p;
    }
    UploadMode mode;
    mode.no_replace = true;
    auto sink = Upload(
        fs, full, mode,
        [log, full](int64_t size) {
          log.Info("share_upload", {{"path", full}, {"size", size}});
        },
        p.response);
    if (!sink.ok()) {
      p.response = NoStore(std::move(p.response));
      return p;
    }
    p.kind = Plan::kStream;
    p.sink = std::move(*sink);
    return p;
  }
  p.response =
      Refuse(upload ? 403 : 404, upload ? "This link only takes new files." : "No such request.");
  return p;
}

}  // namespace varuzozor::web
