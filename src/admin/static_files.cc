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

}  // namespace

std::span<const StaticFile> ConsoleFiles() { return {}; }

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
      w.status = 200;
      w.headers.Set("Content-Type", f.content_type);
      w.body.assign(f.data);
      return;
    }
  }
  NotFound(w);
}

}  // namespace varuzozor::admin
