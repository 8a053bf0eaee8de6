// Storage quotas as the administration sees them: each account's quota and
// the usage of its home, and scans on demand.
#include <boost/json/object.hpp>

#include "base/timefmt.h"
#include "core/manager.h"

namespace varuzozor::core {

namespace json = boost::json;

json::object ToJson(const AccountUsage& u) {
  json::object o;
  o.emplace("username", u.Username);
  o.emplace("home", u.Home);
  o.emplace("quota_bytes", u.QuotaBytes);
  o.emplace("quota_files", u.QuotaFiles);
  if (u.Counted && u.ScanError.empty()) {
    o.emplace("bytes", u.Bytes);
    o.emplace("files", u.Files);
  } else {
    o.emplace("bytes", nullptr);
    o.emplace("files", nullptr);
  }
  o.emplace("scanning", u.Scanning);
  if (u.Scanned) o.emplace("scanned", base::FormatRFC3339Nano(base::LocalTimestamp(*u.Scanned)));
  if (!u.ScanError.empty()) o.emplace("scan_error", u.ScanError);
  return o;
}

void Manager::ScanQuotaHomes() {
  std::vector<std::string> homes;
  for (const config::UserConfig& u : run_.users) {
    vfs::Quota q = storage_.QuotaFor(vfs::Quota{u.quota_bytes, u.quota_files});
    if (!q.Any()) continue;
    std::string home = u.HomeDir();
    auto usage = storage_.Usage().Find(run_.root, home);
    if (usage && (usage->Get().scanned || usage->Get().scanning)) continue;
    homes.push_back(std::move(home));
  }
  // Queuing only: the scans run on the book's thread, never under mu_.
  if (!homes.empty()) storage_.Usage().Scan(run_.root, homes);
}

std::vector<AccountUsage> Manager::Usage() const {
  const std::shared_ptr<const Model> m = Snapshot();
  const std::vector<config::UserConfig>& users = m->run.users;
  const std::string& root = m->run.root;
  std::vector<AccountUsage> out;
  out.reserve(users.size());
  for (const config::UserConfig& u : users) {
    AccountUsage a;
    a.Username = u.username;
    a.Home = u.HomeDir();
    vfs::Quota q = storage_.QuotaFor(vfs::Quota{u.quota_bytes, u.quota_files});
    a.QuotaBytes = q.bytes;
    a.QuotaFiles = q.files;
    if (auto usage = storage_.Usage().Find(root, a.Home)) {
      vfs::Usage::Snapshot s = usage->Get();
      a.Counted = true;
      a.Bytes = s.bytes;
      a.Files = s.files;
      a.Scanning = s.scanning;
      a.Scanned = s.scanned;
      a.ScanError = s.scan_error;
    }
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<int> Manager::ScanUsage(std::string_view username) {
  std::vector<std::string> homes;
  const std::shared_ptr<const Model> m = Snapshot();
  const std::string& root = m->run.root;
  {
    for (const config::UserConfig& u : m->run.users) {
      if (!username.empty() && u.username != username) continue;
      std::string home = u.HomeDir();
      bool seen = false;
      for (const std::string& h : homes) seen = seen || h == home;
      if (!seen) homes.push_back(std::move(home));
    }
  }
  if (!username.empty() && homes.empty()) {
    return base::Error(kErrNoSuchAccount, "no such account: " + std::string(username));
  }
  storage_.Usage().Scan(root, homes);
  return static_cast<int>(homes.size());
}

}  // namespace varuzozor::core
