// The file operations of the web entry, on an account's confined FS: the
// answers of the file API for a signed-in account and for a link alike.
//
// Owns: how FS errors become HTTP answers (one function), listings in
// pages, downloads (ranges, validators, conditional requests, attachment
// names), folders streamed as zip files, and upload sinks (new, replacing,
// resumed at an offset, or never replacing). Rights, limits and quotas are
// the FS's: nothing here decides them.
// Uses: base, vfs, web/http. Thread safety: free functions; each answer
// belongs to one request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "vfs/vfs.h"
#include "web/http.h"

namespace varuzozor::web {

// Entries one listing answer holds at most; a larger folder is paged.
inline constexpr int64_t kMaxListPage = 5000;
// Entries a zip may hold (its directory is kept until the end).
inline constexpr std::size_t kMaxZipEntries = 200000;

// The answer for an FS error: 403 refused, 404 missing, 507 quota, 413 upload
// limit, 422 an upload the scan refused, 409 exists / not empty, 400
// otherwise bad; 500 for the rest.
Response FsError(const base::Status& s);

// {"path", "entries": [{"name","dir","size","mtime"}], "next"?}: entries
// from `offset`, at most `limit`; "next" is the offset of the next page.
Response List(vfs::FS& fs, const std::string& shown, const std::string& path, int64_t offset,
              int64_t limit);

// Called once a download's bytes were all sent.
using Done = std::function<void()>;

// The file's bytes (GET or HEAD) with Range, ETag, Last-Modified and the
// conditional requests; `attachment` adds Content-Disposition.
Response Download(std::shared_ptr<vfs::FS> fs, const Request& r, const std::string& path,
                  bool attachment, Done done = {});

// The folders and files at `paths` (in one folder) as one zip file named
// `name`.zip: stored, zip64, streamed.
Response Zip(std::shared_ptr<vfs::FS> fs, std::vector<std::string> paths, std::string name,
             Done done = {});

struct UploadMode {
  bool resume = false;  // `offset` is meant: it must equal the current size
  int64_t offset = 0;
  bool no_replace = false;  // a link's upload: only new files
};
// A sink that writes a request body to `path`, or the refusal.
base::Result<std::unique_ptr<Sink>> Upload(std::shared_ptr<vfs::FS> fs, const std::string& path,
                                           UploadMode mode, std::function<void(int64_t)> done,
                                           Response& refusal);

// The last element of a client path ("" for the home).
std::string BaseName(const std::string& path);
// "attachment; filename="..."; filename*=UTF-8''...".
std::string Disposition(const std::string& name);

}  // namespace varuzozor::web
