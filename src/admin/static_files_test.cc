// The console's files as built into the program, and their caching.
#include "admin/static_files.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace varuzozor::admin {
namespace {

Response Get(std::string_view target, std::string_view if_none_match = {}) {
  Request r;
  r.method = "GET";
  r.target = r.path = std::string(target);
  if (!if_none_match.empty()) r.headers.Set("If-None-Match", if_none_match);
  Response w;
  ServeStatic(w, r, ConsoleFiles());
  return w;
}

// Every file the page names is built in under a name carrying its hash, is
// served with its type and may be kept for good; the page itself is
// revalidated by its tag.
TEST(ConsoleFilesTest, PageNamesOnlyHashedFilesThatExist) {
  Response index = Get("/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.headers.Get("Cache-Control"), "no-cache");
  ASSERT_FALSE(index.headers.Get("ETag").empty());

  std::regex ref(R"re((?:src|href)="([a-z0-9/.-]+)")re");
  int named = 0;
  for (std::sregex_iterator it(index.body.begin(), index.body.end(), ref), end; it != end; ++it) {
    std::string name = (*it)[1];
    ++named;
    EXPECT_TRUE(std::regex_search(name, std::regex(R"(\.[0-9a-f]{12}\.(js|css)$)"))) << name;
    Response f = Get("/" + name);
    EXPECT_EQ(f.status, 200) << name;
    EXPECT_EQ(f.headers.Get("Cache-Control"), "public, max-age=31536000, immutable") << name;
    EXPECT_EQ(f.headers.Get("Content-Type"),
              name.ends_with(".css") ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8")
        << name;
    EXPECT_FALSE(f.body.empty()) << name;
  }
  EXPECT_EQ(named, 8);  // style sheet, translation mechanism, five languages, console
  // Names without their hash are not served: an old page never gets new code.
  EXPECT_EQ(Get("/app.js").status, 404);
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
