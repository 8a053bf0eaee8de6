/*
 * Turns the security settings into the limits put on uploads and file systems. Configure replaces
 * the settings under the lock and the getters copy them out under it, so a change reaches only
 * those who ask afterwards. ApplyQuota fills the gaps in an account's own quota from the defaults,
 * then hands it to the file system with the usage of its home.
 */
#include "signin/storage.h"

#include <limits>

namespace varuzozor::signin {

void Storage::Configure(const config::SecurityConfig& settings) {
  base::MutexLock lock(mu_);
  max_upload_mb_ = settings.max_upload_mb;
  // A value other than "atomic" means direct writes.
  upload_mode_ =
      settings.upload_mode == "atomic" ? vfs::UploadMode::kAtomic : vfs::UploadMode::kDirect;
  default_quota_ = vfs::Quota{settings.quota_bytes, settings.quota_files};
}

vfs::UploadMode Storage::UploadMode() const {
  base::MutexLock lock(mu_);
  return upload_mode_;
}

int64_t Storage::MaxUpload() const {
  int64_t mb;
  {
    base::MutexLock lock(mu_);
    mb = max_upload_mb_;
  }
  if (mb <= 0) return 0;
  constexpr int64_t kMiB = 1 << 20;
  // Compared by division first, since the product could overflow: 3 gives 3145728, while a limit
  // too large for bytes becomes the largest int64_t.
  return mb > std::numeric_limits<int64_t>::max() / kMiB ? std::numeric_limits<int64_t>::max()
                                                         : mb * kMiB;
}

vfs::Quota Storage::QuotaFor(vfs::Quota own) const {
  base::MutexLock lock(mu_);
  if (own.bytes <= 0) own.bytes = default_quota_.bytes;
  if (own.files <= 0) own.files = default_quota_.files;
  return own;
}

void Storage::ApplyQuota(vfs::FS& fs, const std::string& root, const std::string& home,
                         vfs::Quota own, const std::string& account) {
  vfs::Quota q = QuotaFor(own);
  // Without a quota the home is neither looked up nor scanned.
  if (!q.Any()) return;
  auto usage = usage_.For(root, home);
  // A home first seen now is counted in the background; the count starts
  // at what was known (nothing) and the scan puts it right.
  if (!usage->Get().scanned && !usage->Get().scanning) usage_.Scan(root, {home});
  fs.SetQuota(std::move(usage), q, account);
}

}  // namespace varuzozor::signin
