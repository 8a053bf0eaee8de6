// File helpers: atomic replacement and bounded reads.
//
// Owns: the one way we rewrite a file (temporary file in the same folder,
// forced to disk, renamed over the old one, folder synced) and reading a file
// with a size limit. Uses: POSIX. Thread safety: free functions.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace varuzozor::base {

struct AtomicWriteOptions {
  // The temporary file is named "." + prefix + random + ".tmp" beside the target.
  std::string temp_prefix = "tarnwick-";
  // The mode of a file that did not exist.
  unsigned mode = 0600;
  // When the file exists, the new one keeps its owner, group and mode, so that
  // an operator's choice (a group the service reads through, say) survives a
  // save. Off for files whose mode must be exactly `mode`, such as private keys.
  bool keep_attributes = true;
  // The bits of a kept mode that survive; others are cleared (07770: nothing
  // for other users).
  unsigned kept_mode_bits = 07777;
  // Fail with EEXIST instead of replacing a file (or a link) at `path`.
  bool no_replace = false;
};

// Replaces `path` with `data` so that a reader (or a crash) sees the old or
// the new contents, never a mixture. A symbolic link at `path` is followed and
// the file it names is replaced, the link stays. On failure the old file is
// untouched and no temporary file is left.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& options = {});

// The path that `path` names once every symbolic link along its last
// component is followed (the folders above are taken as they are). A path
// that does not exist, or a link to one, gives the path it would be written at.
Result<std::string> FollowLinks(const std::string& path);

// Reads a whole file; fails when it is larger than max_bytes.
Result<std::string> ReadFileLimited(const std::string& path, std::size_t max_bytes);

// The absolute, lexically cleaned form of `path` (relative to the working folder).
Result<std::string> AbsolutePath(const std::string& path);
// The folder part of a path ("." when there is none).
std::string DirName(const std::string& path);
bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);

}  // namespace varuzozor::base
