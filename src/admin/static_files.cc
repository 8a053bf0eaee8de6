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

std::string_view TrimSpace(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool EqualsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The weight of "q=..." in thousandths; a malformed one counts as 0.
int Weight(std::string_view params) {
  int weight = 1000;
  while (!params.empty()) {
    std::size_t semi = params.find(';');
    std::string_view p = TrimSpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = p.substr(2);
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return 0;
    weight = (v[0] - '0') * 1000;
    if (v.size() > 1) {
      if (v[1] != '.' || v.size() > 5) return 0;
      int scale = 100;
      for (char c : v.substr(2)) {
        if (c < '0' || c > '9') return 0;
        weight += (c - '0') * scale;
        scale /= 10;
      }
    }
    return weight > 1000 ? 0 : weight;
  }
  return weight;
}

}  // namespace

std::string_view ChooseEncoding(std::string_view accept_encoding, const StaticFile& file) {
  // Weights of br, gzip and identity: -1 until the header names them.
  int br = -1, gzip = -1, identity = -1, any = -1;
  while (!accept_encoding.empty()) {
    std::size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view coding = TrimSpace(item.substr(0, semi));
    int w = Weight(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
    if (EqualsFolded(coding, "br")) br = w;
    else if (EqualsFolded(coding, "gzip") || EqualsFolded(coding, "x-gzip")) gzip = w;
    else if (EqualsFolded(coding, "identity")) identity = w;
    else if (coding == "*") any = w;
  }
  if (br < 0) br = any < 0 ? 0 : any;
  if (gzip < 0) gzip = any < 0 ? 0 : any;
  if (identity < 0) identity = 1000;  // always acceptable unless refused by name
  if (file.brotli.empty()) br = 0;
  if (file.gzip.empty()) gzip = 0;
  if (br > 0 && br >= gzip && br >= identity) return "br";
  if (gzip > 0 && gzip >= identity) return "gzip";
  return "";
}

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
      std::string_view encoding;
      if (!f.gzip.empty() || !f.brotli.empty()) {
        w.headers.Set("Vary", "Accept-Encoding");
        encoding = ChooseEncoding(r.headers.Get("Accept-Encoding"), f);
      }
      std::string_view data = encoding == "br" ? f.brotli : encoding == "gzip" ? f.gzip : f.data;
      // Each encoding is its own representation, with its own tag.
      std::string etag(f.etag);
      if (!encoding.empty() && etag.size() >= 2) {
        etag.insert(etag.size() - 1, encoding == "br" ? "-br" : "-gz");
      }
      w.headers.Set("Content-Type", f.content_type);
      if (!encoding.empty()) w.headers.Set("Content-Encoding", encoding);
      if (f.immutable) {
        w.headers.Set("Cache-Control", "public, max-age=31536000, immutable");
      } else if (!f.etag.empty()) {
        w.headers.Set("Cache-Control", "no-cache");
      }
      if (!etag.empty()) {
        w.headers.Set("ETag", etag);
        if (EtagMatches(r.headers.Get("If-None-Match"), etag)) {
          w.status = 304;
          w.body.clear();
          return;
        }
      }
      w.status = 200;
      w.body.assign(data);
      return;
    }
  }
  NotFound(w);
}

}  // namespace varuzozor::admin
