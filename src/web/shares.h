// Share links: what an account hands out so that others reach one file or
// folder of its home without an account.
//
// Owns: the table of links (each kept only as the SHA-256 of its id, with
// the account, the path, the kind, the limits and the counters) and its file
// "shares.json" in the data folder, rewritten atomically after every change.
// A link's id is 128 random bits (32 hexadecimal digits) shown once, when it
// is made. Uses: base. Thread safety: every method may be called from any
// thread; one lock guards the table and is never held across file I/O or a
// password comparison; a second one only orders the rewrites of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/timefmt.h"

namespace varuzozor::web {

inline constexpr int64_t kDefaultShareHours = 7 * 24;
inline constexpr int64_t kMaxShareHours = 366 * 24;
// Links one account may hold, and links in all.
inline constexpr std::size_t kMaxSharesPerAccount = 200;
inline constexpr std::size_t kMaxShares = 20000;

struct Share {
  std::string hash;  // SHA-256 of the id, hexadecimal; names the link
  std::string user;
  std::string path;  // client path in the account's home
  std::string kind;  // "download" or "upload"
  base::SysTime created{};
  base::SysTime expires{};
  std::string password_hash;  // bcrypt; "" when the link has no password
  int64_t max_uses = 0;       // 0: no limit
  int64_t uses = 0;
  bool revoked = false;
};

// How a link stands when it is used.
enum class ShareState { kOk, kMissing, kGone };

class Shares {
 public:
  // The table of `path` ("" keeps it in memory only); a file that does not
  // exist is an empty table.
  static base::Result<std::unique_ptr<Shares>> Open(std::string path);
  // The one table of `path` in this process, opened at the first call and
  // shared by every web entry (and whoever else asks) while one holds it.
  static base::Result<std::shared_ptr<Shares>> Shared(const std::string& path);

  struct NewShare {
    std::string user, path, kind, password;
    int64_t expires_hours = kDefaultShareHours;
    int64_t max_uses = 0;
  };
  // Makes a link; its id (shown once) and record. Refuses bad limits with a
  // sentence for the client.
  base::Result<std::pair<std::string, Share>> Create(const NewShare& n, base::SysTime now)
      VZ_EXCLUDES(mu_);
  // The links of `user` ("" for every account), newest first, revoked ones
  // left out unless `revoked_too`.
  std::vector<Share> List(std::string_view user, bool revoked_too = false) const VZ_EXCLUDES(mu_);
  // Revokes a link named by its hash, for `user` ("" for any account).
  base::Result<Share> Revoke(std::string_view hash, std::string_view user) VZ_EXCLUDES(mu_);
  // The link an id names and how it stands now.
  std::pair<ShareState, Share> Find(std::string_view id, base::SysTime now) const VZ_EXCLUDES(mu_);
  // Counts one use of a link; kGone when it has none left.
  ShareState Use(std::string_view hash, base::SysTime now) VZ_EXCLUDES(mu_);

  // The hash that names the link with this id.
  static std::string HashOf(std::string_view id);

 private:
  explicit Shares(std::string path) : path_(std::move(path)) {}
  static ShareState StateOf(const Share& s, base::SysTime now);
  std::size_t LinksOf(std::string_view user) const VZ_REQUIRES(mu_);
  // Writes the table as it is now (unless a later write already did).
  base::Status Save() VZ_EXCLUDES(mu_, save_mu_);

  const std::string path_;
  mutable base::Mutex mu_;
  std::vector<Share> items_ VZ_GUARDED_BY(mu_);
  uint64_t version_ VZ_GUARDED_BY(mu_) = 0;
  base::Mutex save_mu_;
  uint64_t saved_ VZ_GUARDED_BY(save_mu_) = 0;
};

}  // namespace varuzozor::web
