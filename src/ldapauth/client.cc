#include <algorithm>
#include <cctype>
#include <iterator>

#include "base/json.h"
#include "ldapauth/conn.h"
#include "ldapauth/ldapauth.h"

namespace varuzozor::ldapauth {

using internal::Conn;
using internal::Outcome;

namespace {

constexpr std::size_t kMaxName = 64;
constexpr std::string_view kPlaceholder = "{username}";
// Active Directory's rule that follows membership through any chain of groups.
constexpr std::string_view kInChainRule = "1.2.840.113556.1.4.1941";

bool NameStart(unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; }
bool NameChar(unsigned char c) {
  return NameStart(c) || c == '.' || c == '_' || c == '@' || c == '-';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

base::Status InvalidLogin() { return base::Error(auth::kErrInvalidLogin); }

bool SameLetters(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// The person's name from the values of the name attribute of the entry: the
// value the typed name matches in letter case only when there are several,
// else the only one. It must be a name the client could have typed (ValidName),
// which also makes it a single safe folder name ("{username}").
base::Result<std::string> PersonName(const std::string& attr,
                                     const std::vector<std::string>& values,
                                     std::string_view typed) {
  if (attr.empty()) {
    return base::Error(
        "the user filter compares {username} with no attribute, so the "
        "person's own name is not known");
  }
  const std::string* pick = nullptr;
  for (const std::string& v : values) {
    if (SameLetters(v, typed)) {
      pick = &v;
      break;
    }
  }
  if (pick == nullptr && values.size() == 1) pick = &values.front();
  if (pick == nullptr) {
    return base::Error("the person's " + attr +
                       (values.empty() ? " is missing" : " has several values"));
  }
  if (!ValidName(*pick)) {
    return base::Error("the person's " + attr + " is not a usable name: " + base::Quote(*pick));
  }
  return *pick;
}

// Gives a place back when the check ends, however it ends.
class Place {
 public:
  explicit Place(std::counting_semaphore<>& sem) : sem_(sem) {}
  ~Place() { sem_.release(); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  std::counting_semaphore<>& sem_;
};

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  if (!NameStart(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return NameChar(static_cast<unsigned char>(c)); });
}

std::string EscapeFilter(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0' || c >= 0x80) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string UserFilter(std::string_view filter_template, std::string_view name) {
  const std::string value = EscapeFilter(name);
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = filter_template.find(kPlaceholder, i);
    if (j == std::string_view::npos) break;
    out.append(filter_template.substr(i, j - i)).append(value);
    i = j + kPlaceholder.size();
  }
  out.append(filter_template.substr(i));
  return out;
}

std::string NameAttribute(std::string_view filter_template) {
  const std::size_t at = filter_template.find(kPlaceholder);
  if (at == std::string_view::npos) return "";
  const std::size_t open = filter_template.rfind('(', at);
  if (open == std::string_view::npos) return "";
  // "uid=", "cn=*", "uid~=", "uid:caseExactMatch:=": the description ends
  // where the comparison starts.
  std::string_view item = filter_template.substr(open + 1, at - open - 1);
  std::string_view attr = item.substr(0, std::min(item.find_first_of("=~<>:"), item.size()));
  if (attr.empty() || attr.size() == item.size()) return "";
  const bool plain = std::all_of(attr.begin(), attr.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (std::isalnum(u) != 0 && u < 0x80) || c == '-' || c == '.' || c == ';';
  });
  return plain ? std::string(attr) : std::string();
}

std::string MemberFilter(std::string_view person_dn, bool nested) {
  const std::string dn = EscapeFilter(person_dn);
  if (nested) return "(member:" + std::string(kInChainRule) + ":=" + dn + ")";
  return "(|(member=" + dn + ")(uniqueMember=" + dn + "))";
}

Client::Client(config::LDAPConfig cfg, base::Logger log, Options options)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      options_(options),
      uses_tls_(internal::UsesTLS(cfg_)),
      places_(std::max(options.places, 1)) {}

Client::~Client() = default;

std::shared_ptr<Client> New(const config::LDAPConfig& cfg, base::Logger log, Options options) {
  return std::make_shared<Client>(cfg, std::move(log), options);
}

base::Status Client::Unavailable(std::string_view step, const base::Status& cause) const {
  log_.Error("ldap_error", {{"step", step}, {"error", cause.message()}});
  return base::Error(
      auth::kErrDirectoryUnavailable,
      std::string(auth::kErrDirectoryUnavailable.message()) + ": " + std::string(step));
}

namespace {

// An idle service connection is not taken after this long: directories drop
// idle connections after a while, and a sign-in now and then needs none kept.
constexpr auto kIdleFor = std::chrono::seconds(60);

// The search account's bind; nothing without a bind_dn (the connection stays
// anonymous). An empty password is never sent: the server would take it as
// an unauthenticated bind and answer success.
base::Status BindService(Conn& conn, const config::LDAPConfig& cfg) {
  if (cfg.bind_dn.empty()) return {};
  if (cfg.bind_password.empty()) return base::Error("the bind_password is empty");
  Outcome out = conn.Bind(cfg.bind_dn, cfg.bind_password);
  return out.code == 0 ? base::Status() : out.error;
}

}  // namespace

struct Client::Service {
  std::unique_ptr<Conn> conn;
  bool reused = false;  // taken from the idle ones, not dialed for this check
  bool sound = true;    // every request so far was answered by the directory

  // The search on this connection; an answer that is not the directory's
  // (time-out, connection lost) means the connection is not kept.
  Outcome Search(std::string_view base, bool subtree, std::string_view filter, int size_limit,
                 std::string_view attribute = {}) {
    Outcome out = conn->Search(base, subtree, filter, size_limit, attribute);
    if (out.code < 0) sound = false;
    return out;
  }
  std::vector<Outcome> SearchEach(const std::vector<std::string>& bases, std::string_view filter,
                                  int size_limit) {
    std::vector<Outcome> out = conn->SearchEach(bases, filter, size_limit);
    for (const Outcome& o : out) sound = sound && o.code >= 0;
    return out;
  }
};

base::Result<std::shared_ptr<internal::TLSContext>> Client::TLS() {
  // A ca_file is checked (and its context made) also for plain connections,
  // so that a bad one shows whatever the URL.
  if (!uses_tls_ && cfg_.ca_file.empty()) return std::shared_ptr<internal::TLSContext>();
  std::shared_ptr<internal::TLSContext> tls;
  {
    base::MutexLock l(mu_);
    tls = tls_;
  }
  if (tls != nullptr && tls->Current()) return tls;
  // Made outside the lock: it reads files. Two checks that find it missing
  // at once both make one; the later one stays.
  VZ_ASSIGN_OR_RETURN(tls, internal::TLSContext::Make(cfg_));
  base::MutexLock l(mu_);
  tls_ = tls;
  return tls;
}

base::Result<Client::Service> Client::TakeService(const internal::TLSContext* tls, bool fresh) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Idle> dropped;  // closed outside the lock: closing writes to the network
  Service s;
  {
    base::MutexLock l(mu_);
    // Oldest first: those idle too long go, as do all when a kept one was
    // found closed (the others are as old and likely closed too).
    auto keep = idle_.begin();
    while (keep != idle_.end() && (fresh || now - keep->since >= kIdleFor)) ++keep;
    std::move(idle_.begin(), keep, std::back_inserter(dropped));
    idle_.erase(idle_.begin(), keep);
    if (!idle_.empty()) {
      s.conn = std::move(idle_.back().conn);
      s.reused = true;
      idle_.pop_back();
    }
  }
  dropped.clear();
  if (s.reused) return s;
  auto dialed = Conn::Dial(cfg_, options_.timeout, tls);
  if (!dialed.ok()) return Unavailable("connect", dialed.status());
  s.conn = std::move(*dialed);
  if (base::Status st = BindService(*s.conn, cfg_); !st.ok()) {
    return Unavailable("service account", st);
  }
  return s;
}

void Client::GiveBack(Service s) {
  if (!s.sound) return;
  base::MutexLock l(mu_);
  if (idle_.size() >= static_cast<std::size_t>(std::max(options_.places, 1))) return;
  idle_.push_back({std::move(s.conn), std::chrono::steady_clock::now()});
}

base::Result<Result> Client::Check(std::string_view name, std::string_view password) {
  // Refused before any request: this also keeps every byte that means
  // something in a filter out of the directory's reach.
  if (password.empty() || !ValidName(name)) return InvalidLogin();

  if (!places_.try_acquire_for(options_.wait)) {
    return base::Error(
        auth::kErrDirectoryUnavailable,
        std::string(auth::kErrDirectoryUnavailable.message()) + ": too many logins at once");
  }
  Place place(places_);

  auto tls = TLS();
  if (!tls.ok()) return Unavailable("connect", tls.status());

  // The person: exactly one entry, else a wrong name. A kept connection
  // that the directory has closed meanwhile (it restarted, or drops idle
  // ones) is replaced by a new one once.
  VZ_ASSIGN_OR_RETURN(Service svc, TakeService(tls->get(), /*fresh=*/false));
  const std::string filter_template = cfg_.FilterOrDefault();
  const std::string filter = UserFilter(filter_template, name);
  const std::string name_attr = NameAttribute(filter_template);
  Outcome found = svc.Search(cfg_.base_dn, /*subtree=*/true, filter, 2, name_attr);
  if (svc.reused && found.code == internal::kServerDown) {
    VZ_ASSIGN_OR_RETURN(svc, TakeService(tls->get(), /*fresh=*/true));
    found = svc.Search(cfg_.base_dn, /*subtree=*/true, filter, 2, name_attr);
  }
  if (found.code == internal::kSizeLimitExceeded || (found.code == 0 && found.dns.size() > 1)) {
    log_.Warn("ldap_error",
              {{"step", "user search"}, {"error", "the filter matches more than one person"}});
    GiveBack(std::move(svc));
    return InvalidLogin();
  }
  if (found.code != 0) return Unavailable("user search", found.error);
  if (found.dns.size() != 1) {
    GiveBack(std::move(svc));
    return InvalidLogin();
  }
  const std::string dn = found.dns.front();

  // The password, on a connection of its own that is closed right after.
  {
    auto own = Conn::Dial(cfg_, options_.timeout, tls->get());
    if (!own.ok()) return Unavailable("connect", own.status());
    Outcome bound = (*own)->Bind(dn, password);
    if (bound.code == internal::kInvalidCredentials) {
      GiveBack(std::move(svc));
      return InvalidLogin();
    }
    if (bound.code != 0) return Unavailable("password check", bound.error);
  }

  // The person's own name, checked only now, so that a wrong password never
  // tells anything about the entry.
  auto own_name = PersonName(
      name_attr, found.values.empty() ? std::vector<std::string>() : found.values.front(), name);
  if (!own_name.ok()) {
    log_.Warn("ldap_error", {{"step", "user search"}, {"error", own_name.status().message()}});
    GiveBack(std::move(svc));
    return base::Error(auth::kErrNotPermitted);
  }
  const std::string lower = Lower(*own_name);

  // Group searches run with the search account's rights, not the person's.
  Result r;
  r.DN = dn;
  r.Name = lower;
  std::vector<std::string> bases;
  bases.reserve(cfg_.groups.size());
  for (const config::LDAPGroup& g : cfg_.groups) bases.push_back(g.dn);
  std::vector<Outcome> answers = svc.SearchEach(bases, MemberFilter(dn, cfg_.nested_groups), 1);
  for (std::size_t i = 0; i < cfg_.groups.size(); ++i) {
    const config::LDAPGroup& g = cfg_.groups[i];
    const Outcome& m = answers[i];
    bool member = m.code == 0 && !m.dns.empty();
    // A configured group that does not exist has no members.
    if (m.code != 0 && m.code != internal::kNoSuchObject)
      return Unavailable("group search", m.error);
    if (!member) continue;
    r.Groups.push_back(g.dn);
    if (r.Home.empty()) r.Home = g.HomeFor(lower);
    for (const std::string& p : g.permissions) {
      if (std::find(r.Perms.begin(), r.Perms.end(), p) == r.Perms.end()) r.Perms.push_back(p);
    }
  }
  GiveBack(std::move(svc));
  if (r.Groups.empty()) return base::Error(auth::kErrNotPermitted);
  return r;
}

base::Result<auth::DirectoryUser> Client::Login(std::string_view name, std::string_view password) {
  VZ_ASSIGN_OR_RETURN(Result r, Check(name, password));
  auth::DirectoryUser u;
  u.Name = std::move(r.Name);
  // Homes may be written with backslashes; the file servers want "/".
  std::string home = r.Home;
  std::replace(home.begin(), home.end(), '\\', '/');
  u.Home = config::CleanPath(home);
  u.Perms = std::move(r.Perms);
  return u;
}

}  // namespace varuzozor::ldapauth
