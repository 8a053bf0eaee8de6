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
  unsigned mode = 0600;
};

// Replaces `path` with `data` so that a reader (or a crash) sees the old or
// the new contents, never a mixture. On failure the old file is untouched and
// no temporary file is left.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& options = {});

// Reads a whole file; fails when it is larger than max_bytes.
Result<std::string> ReadFileLimited(const std::string& path, std::size_t max_bytes);

// The absolute, lexically cleaned form of `path` (relative to the working folder).
Result<std::string> AbsolutePath(const std::string& path);
// The folder part of a path ("." when there is none).
std::string DirName(const std::string& path);
bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);

}  // namespace varuzozor::base
