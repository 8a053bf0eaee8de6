// What the security section sets for the storage of every account.
//
// Owns: the upload limit, the default storage quota of accounts without one
// of their own, and the usage book of every home folder (vfs::UsageBook),
// which lives as long as the program so that server restarts keep the counts.
// The sign-in door puts the limit and the quota on each new file system; the
// administration model reads quotas and usage and asks for scans.
//
// Uses: base, config, vfs. Thread safety: every method may be called from any
// thread; the settings have a lock of their own, held for no call outside.
#pragma once

#include <cstdint>
#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "config/config.h"
#include "vfs/vfs.h"

namespace varuzozor::signin {

class Storage {
 public:
  // `log` reports scans that fail ("usage_scan_failed").
  Storage(base::Logger log, const config::SecurityConfig& settings) : usage_(std::move(log)) {
    Configure(settings);
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Takes the upload limit and the default quota of `settings`; file systems
  // already handed out keep what they were given.
  void Configure(const config::SecurityConfig& settings) VZ_EXCLUDES(mu_);

  // How uploads are written (security.upload_mode).
  vfs::UploadMode UploadMode() const VZ_EXCLUDES(mu_);
  // The upload limit in bytes; 0 for none.
  int64_t MaxUpload() const VZ_EXCLUDES(mu_);
  // The storage quota of an account whose own is `own`: each part that is 0
  // takes the security section's default.
  vfs::Quota QuotaFor(vfs::Quota own) const VZ_EXCLUDES(mu_);
  // Puts the quota of `account` (whose own is `own`) on a new `fs` on the
  // home `home` below `root`; nothing when no quota applies.
  void ApplyQuota(vfs::FS& fs, const std::string& root, const std::string& home, vfs::Quota own,
                  const std::string& account) VZ_EXCLUDES(mu_);
  // The usage of every home folder.
  vfs::UsageBook& Usage() { return usage_; }
  const vfs::UsageBook& Usage() const { return usage_; }

 private:
  mutable base::Mutex mu_;
  int64_t max_upload_mb_ VZ_GUARDED_BY(mu_) = 0;
  vfs::UploadMode upload_mode_ VZ_GUARDED_BY(mu_) = vfs::UploadMode::kDirect;
  vfs::Quota default_quota_ VZ_GUARDED_BY(mu_);
  vfs::UsageBook usage_;
};

}  // namespace varuzozor::signin
