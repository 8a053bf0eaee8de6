// The browser console's files, built into the program, and their serving.
//
// Owns: the table of embedded files (name, content type, bytes, entity tag)
// and the static answer: "/" is index.html, other names as they stand, 404
// for names not in the table. These answers do not pass the request gate.
// The table itself is generated from ui/ at build time (embed_console.cmake):
// every file but the pages carries a content hash in its name and is cached
// for good; pages are revalidated by their entity tag. Files are stored also
// compressed, and sent so when the request's Accept-Encoding takes it.
// Uses: nothing of ours beyond http.h. Thread safety: the table is immutable.
#pragma once

#include <span>
#include <string_view>

#include "admin/http.h"

namespace varuzozor::admin {

struct StaticFile {
  std::string_view name;          // "index.html", "console/main.1f2e3d4c5b6a.js", "lang/vi.0a1b2c3d4e5f.js"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::string_view data;
  std::string_view etag = {};  // "\"<hex>\"", empty: no validator
  bool immutable = false;      // the name carries the content's hash
  std::string_view gzip = {};    // the same bytes compressed; empty: none
  std::string_view brotli = {};  // likewise
};

// The encoding to send, by an Accept-Encoding header: "br", "gzip" or ""
// (identity), of those that `file` has. Brotli is preferred at equal weight.
std::string_view ChooseEncoding(std::string_view accept_encoding, const StaticFile& file);

// The console as built into this program.
std::span<const StaticFile> ConsoleFiles();

// The content type for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view name);

// Answers a request for a file of `files` (GET or HEAD; 405 otherwise).
void ServeStatic(Response& w, const Request& r, std::span<const StaticFile> files);

}  // namespace varuzozor::admin
