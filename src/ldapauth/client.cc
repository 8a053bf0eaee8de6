#include <algorithm>
#include <cctype>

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

std::string MemberFilter(std::string_view person_dn, bool nested) {
  const std::string dn = EscapeFilter(person_dn);
  if (nested) return "(member:" + std::string(kInChainRule) + ":=" + dn + ")";
  return "(|(member=" + dn + ")(uniqueMember=" + dn + "))";
}

Client::Client(config::LDAPConfig cfg, base::Logger log, Options options)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      options_(options),
      places_(std::max(options.places, 1)) {}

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

  // A connection of this check's own, closed when it ends.
  auto dialed = Conn::Dial(cfg_, options_.timeout);
  if (!dialed.ok()) return Unavailable("connect", dialed.status());
  Conn& conn = **dialed;

  if (base::Status s = BindService(conn, cfg_); !s.ok()) return Unavailable("service account", s);

  // The person: exactly one entry, else a wrong name.
  Outcome found =
      conn.Search(cfg_.base_dn, /*subtree=*/true, UserFilter(cfg_.FilterOrDefault(), name), 2);
  if (found.code == internal::kSizeLimitExceeded || (found.code == 0 && found.dns.size() > 1)) {
    log_.Warn("ldap_error",
              {{"step", "user search"}, {"error", "the filter matches more than one person"}});
    return InvalidLogin();
  }
  if (found.code != 0) return Unavailable("user search", found.error);
  if (found.dns.size() != 1) return InvalidLogin();
  const std::string dn = found.dns.front();

  Outcome bound = conn.Bind(dn, password);
  if (bound.code == internal::kInvalidCredentials) return InvalidLogin();
  if (bound.code != 0) return Unavailable("password check", bound.error);

  // Group searches run with the search account's rights, not the person's.
  if (base::Status s = BindService(conn, cfg_); !s.ok()) return Unavailable("service account", s);

  const std::string lower = Lower(name);
  Result r;
  r.DN = dn;
  for (const config::LDAPGroup& g : cfg_.groups) {
    Outcome m = conn.Search(g.dn, /*subtree=*/false, MemberFilter(dn, cfg_.nested_groups), 1);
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
  if (r.Groups.empty()) return base::Error(auth::kErrNotPermitted);
  return r;
}

base::Result<auth::DirectoryUser> Client::Login(std::string_view name, std::string_view password) {
  VZ_ASSIGN_OR_RETURN(Result r, Check(name, password));
  auth::DirectoryUser u;
  u.Name = Lower(name);
  // Homes may be written with backslashes; the file servers want "/".
  std::string home = r.Home;
  std::replace(home.begin(), home.end(), '\\', '/');
  u.Home = config::CleanPath(home);
  u.Perms = std::move(r.Perms);
  return u;
}

}  // namespace varuzozor::ldapauth
