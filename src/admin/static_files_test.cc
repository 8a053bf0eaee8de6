// The console's files as built into the program, and their caching.
#include "admin/static_files.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace varuzozor::admin {
namespace {

Response Get(std::string_view target, std::string_view if_none_match = {},
             std::string_view accept_encoding = {}) {
  Request r;
  r.method = "GET";
  r.target = r.path = std::string(target);
  if (!if_none_match.empty()) r.headers.Set("If-None-Match", if_none_match);
  if (!accept_encoding.empty()) r.headers.Set("Accept-Encoding", accept_encoding);
  Response w;
  ServeStatic(w, r, ConsoleFiles());
  return w;
}

// Every file the page names, and every module those import, is built in under
// a name carrying its hash, is served with its type and may be kept for good;
// the page itself is revalidated by its tag.
TEST(ConsoleFilesTest, PageNamesOnlyHashedFilesThatExist) {
  Response index = Get("/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.headers.Get("Cache-Control"), "no-cache");
  ASSERT_FALSE(index.headers.Get("ETag").empty());

  std::regex ref(R"re((?:src|href)="([a-z0-9/._-]+)")re");
  std::regex import(R"re((?:from|import)\s*"(\.\.?/[^"]+)")re");
  std::vector<std::string> todo;
  for (std::sregex_iterator it(index.body.begin(), index.body.end(), ref), end; it != end; ++it) {
    todo.push_back((*it)[1]);
  }
  std::set<std::string> seen;
  bool module_seen = false;
  while (!todo.empty()) {
    std::string name = todo.back();
    todo.pop_back();
    if (!seen.insert(name).second) continue;
    EXPECT_TRUE(std::regex_search(name, std::regex(R"(\.[0-9a-f]{12}\.(js|css)$)"))) << name;
    Response f = Get("/" + name);
    EXPECT_EQ(f.status, 200) << name;
    EXPECT_EQ(f.headers.Get("Cache-Control"), "public, max-age=31536000, immutable") << name;
    EXPECT_EQ(f.headers.Get("Content-Type"),
              name.ends_with(".css") ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8")
        << name;
    EXPECT_FALSE(f.body.empty()) << name;
    std::string dir = name.substr(0, name.rfind('/') + 1);
    for (std::sregex_iterator it(f.body.begin(), f.body.end(), import), end; it != end; ++it) {
      module_seen = true;
      std::string imported = (*it)[1];
      std::string path = dir + imported;
      // Resolve "./" and "../" the way the browser does.
      std::vector<std::string> parts;
      std::size_t pos = 0;
      while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        std::string seg = path.substr(pos, slash - pos);
        if (seg == "..") {
          if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
          parts.push_back(seg);
        }
        pos = slash + 1;
      }
      std::string resolved;
      for (const std::string& p : parts) resolved += (resolved.empty() ? "" : "/") + p;
      todo.push_back(resolved);
    }
  }
  EXPECT_TRUE(module_seen);
  // Names without their hash are not served: an old page never gets new code.
  EXPECT_EQ(Get("/console/main.js").status, 404);
}

// The encoding sent follows the request's Accept-Encoding and its weights.
TEST(ConsoleFilesTest, EncodingFollowsAcceptEncoding) {
  StaticFile both{"a.js", "text/javascript", "plain", "\"t\"", true, "gz", "br"};
  StaticFile gzip_only{"b.js", "text/javascript", "plain", "\"t\"", true, "gz", {}};
  struct Case {
    std::string_view header;
    std::string_view both, gzip_only;
  } cases[] = {
      {"", "", ""},
      {"gzip, deflate", "gzip", "gzip"},
      {"gzip, deflate, br", "br", "gzip"},
      {"GZIP", "gzip", "gzip"},
      {"br;q=0.5, gzip", "gzip", "gzip"},
      {"br, gzip;q=0", "br", ""},
      {"gzip;q=0.8, identity;q=0.9", "", ""},
      {"*", "br", "gzip"},
      {"*;q=0, identity", "", ""},
      {"br;q=2", "", ""},  // a weight above 1 is malformed: not accepted
      {"deflate", "", ""},
      {"identity;q=0, gzip;q=0.1", "gzip", "gzip"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseEncoding(c.header, both), c.both) << c.header;
    EXPECT_EQ(ChooseEncoding(c.header, gzip_only), c.gzip_only) << c.header;
  }
}

// A compressed answer says so, carries a tag of its own and varies by the
// request's encodings, so that no cache hands it to a client that can't read it.
TEST(ConsoleFilesTest, CompressedAnswerHasItsOwnTag) {
  Response plain = Get("/");
  Response gz = Get("/", {}, "gzip");
  Response br = Get("/", {}, "br");
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(plain.headers.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(gz.headers.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.headers.Get("Content-Encoding"), "");
  EXPECT_EQ(gz.headers.Get("Content-Encoding"), "gzip");
  EXPECT_LT(gz.body.size(), plain.body.size());
  EXPECT_EQ(gz.body.substr(0, 2), "\x1f\x8b");
  std::string tags[] = {std::string(plain.headers.Get("ETag")), std::string(gz.headers.Get("ETag")),
                        std::string(br.headers.Get("ETag"))};
  if (br.headers.Get("Content-Encoding") == "br") {
    EXPECT_NE(tags[2], tags[0]);
    EXPECT_NE(tags[2], tags[1]);
  }
  EXPECT_NE(tags[0], tags[1]);
  // Revalidation is per representation.
  EXPECT_EQ(Get("/", tags[1], "gzip").status, 304);
  EXPECT_EQ(Get("/", tags[1]).status, 200);
  EXPECT_EQ(Get("/", tags[0], "gzip").status, 200);
}

TEST(ConsoleFilesTest, TagAnswersNotModified) {
  std::string etag(Get("/").headers.Get("ETag"));
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304}, {"*", 304}, {"\"other\"", 200},
  };
  for (const Case& c : cases) {
    Response w = Get("/", c.header);
    EXPECT_EQ(w.status, c.status) << c.header;
    EXPECT_EQ(w.headers.Get("ETag"), etag) << c.header;
    if (c.status == 304) {
      EXPECT_TRUE(w.body.empty()) << c.header;
    }
  }
}

}  // namespace
}  // namespace varuzozor::admin
