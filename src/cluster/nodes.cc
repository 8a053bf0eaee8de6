// Membership: each node's status record and the list of live nodes.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "cluster/lease.h"
#include "cluster/records.h"

namespace varuzozor::cluster {

namespace {

constexpr std::size_t kMaxNodeFileBytes = 16 << 10;
// A dead node's record is removed only once it is also this old, so that a
// node whose clock or folder was briefly off keeps its file.
constexpr auto kDeadFileAge = std::chrono::hours(24);

}  // namespace

base::Status Lease::Announce(const std::string& role) {
  base::MutexLock lock(mu_);
  // A late announcement must not bring back the record that leaving removed.
  if (closed_) return base::OkStatus();
  role_ = role;
  ++peer_beat_;
  NodeFile f{id_, name_, role, peer_beat_, now_().wall};
  return base::Wrap(WriteJsonFile(NodePath(), f.ToJson()), "announcing the node's role");
}

std::vector<Node> Lease::Nodes() {
  base::MutexLock lock(mu_);
  const Instant now = now_();
  const std::string dir = dir_ + "/nodes";
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.size() > 5 && n.substr(n.size() - 5) == ".json" && n[0] != '.') names.emplace_back(n);
    }
    ::closedir(d);
  }
  std::vector<Node> out;
  std::set<std::string> listed;
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    auto data = base::ReadFileLimited(path, kMaxNodeFileBytes);
    if (!data.ok()) continue;
    auto parsed = base::ParseJson(*data, base::JsonLimits{kMaxNodeFileBytes, 4});
    if (!parsed.ok()) continue;
    auto rec = DecodeNodeFile(*parsed);
    if (!rec) continue;
    listed.insert(rec->ID);
    auto it = peers_.find(rec->ID);
    if (it == peers_.end() || it->second.beat != rec->Beat) {
      it = peers_.insert_or_assign(rec->ID, Peer{rec->Beat, now.mono, now.wall}).first;
    }
    const bool alive = rec->ID == id_ || now.mono - it->second.mono < 3 * ttl_;
    if (alive) {
      out.push_back(Node{rec->ID, rec->Name, true, rec->Role, it->second.wall});
      continue;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      auto mtime = base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      if (now.wall - mtime > kDeadFileAge) ::unlink(path.c_str());
    }
  }
  // Every join brings a new ID: forget those whose record is gone.
  std::erase_if(peers_, [&](const auto& kv) { return !listed.contains(kv.first); });
  std::sort(out.begin(), out.end(), [](const Node& a, const Node& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.ID < b.ID;
  });
  return out;
}

}  // namespace varuzozor::cluster
