#include "admin/static_files.h"

#include <string>

#include "admin/routes.h"

namespace varuzozor::admin {
namespace {

void NotFound(Response& w) {
  w.status = 404;
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.body = "404 page not found\n";
}

// If-None-Match: "*" or a comma-separated list of tags, weak ones included.
bool EtagMatches(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view tag = header.substr(0, comma);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const Kind& k : kKinds) {
    if (name.size() > k.ext.size() && name.ends_with(k.ext)) return k.type;
  }
  return "application/octet-stream";
}

void ServeStatic(Response& w, const Request& r, std::span<const StaticFile> files) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.status = 405;
    w.headers.Set("Allow", "GET, HEAD");
    w.headers.Set("Content-Type", "text/plain; charset=utf-8");
    w.body = "405 method not allowed\n";
    return;
  }
  std::string name;
  if (r.path == "/") {
    name = "index.html";
  } else {
    // Each segment decoded once; names with tricks in them exist nowhere.
    std::string seg;
    std::size_t pos = 0;
    while (pos < r.path.size()) {
      std::size_t end = r.path.find('/', pos + 1);
      if (end == std::string::npos) end = r.path.size();
      if (!DecodeSegment(std::string_view(r.path).substr(pos + 1, end - pos - 1), seg)) {
        NotFound(w);
        return;
      }
      if (!name.empty()) name.push_back('/');
      name += seg;
      pos = end;
    }
  }
  for (const StaticFile& f : files) {
    if (f.name == name) {
      w.headers.Set("Content-Type", f.content_type);
      if (f.immutable) {
        w.headers.Set("Cache-Control", "public, max-age=31536000, immutable");
      } else if (!f.etag.empty()) {
        w.headers.Set("Cache-Control", "no-cache");
      }
      if (!f.etag.empty()) {
        w.headers.Set("ETag", f.etag);
        if (EtagMatches(r.headers.Get("If-None-Match"), f.etag)) {
          w.status = 304;
          w.body.clear();
          return;
        }
      }
      w.status = 200;
      w.body.assign(f.data);
      return;
    }
  }
  NotFound(w);
}

}  // namespace varuzozor::admin
