/*
 * Runs the share table against a real file in a temporary folder, with made-up times instead of
 * the clock. One test follows a link through reloads from disk until its uses run out; the other
 * checks expiry, revocation, refused input and the limit per account.
 */
#include "web/shares.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"

namespace varuzozor::web {
namespace {

// A fixed start of 24 * 365 * 50 = 438000 hours after the clock's zero, plus `hours`, so expiry is
// tested without waiting.
base::SysTime At(int64_t hours) {
  return base::SysTime{} + std::chrono::hours(24 * 365 * 50) + std::chrono::hours(hours);
}

// The folder is named after the process id and removed after each test, so each starts without a
// shares.json.
class SharesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("shares-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "shares.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(SharesTest, KeepsOnlyTheHashAndSurvivesAReload) {
  auto s = Shares::Open(path_);
  ASSERT_TRUE(s.ok()) << s.status().message();
  auto made = (*s)->Create({.user = "ann",
                            .path = "/docs",
                            .kind = "download",
                            .password = "pw",
                            .expires_hours = 2,
                            .max_uses = 2},
                           At(0));
  ASSERT_TRUE(made.ok()) << made.status().message();
  const std::string id = made->first;
  EXPECT_EQ(id.size(), 32u);
  auto text = base::ReadFileLimited(path_, 1 << 20);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find(id), std::string::npos);
  // Searched with its quotes, as a JSON value would appear; the bare letters could turn up by
  // chance inside the bcrypt hash.
  EXPECT_EQ(text->find("\"pw\""), std::string::npos);

  // Open, unlike Shared, builds a separate table each time, so what is found here can only have
  // come from the file.
  auto again = Shares::Open(path_);
  ASSERT_TRUE(again.ok());
  auto [state, sh] = (*again)->Find(id, At(1));
  EXPECT_EQ(state, ShareState::kOk);
  EXPECT_EQ(sh.path, "/docs");
  EXPECT_FALSE(sh.password_hash.empty());
  // Uses count and are kept; the last one leaves the link gone.
  EXPECT_EQ((*again)->Use(sh.hash, At(1)), ShareState::kOk);
  EXPECT_EQ((*again)->Use(sh.hash, At(1)), ShareState::kOk);
  EXPECT_EQ((*again)->Use(sh.hash, At(1)), ShareState::kGone);
  EXPECT_EQ((*Shares::Open(path_))->Find(id, At(1)).first, ShareState::kGone);
}

TEST_F(SharesTest, ExpiryRevocationAndLimits) {
  auto opened = Shares::Open(path_);
  ASSERT_TRUE(opened.ok());
  auto s = std::move(opened).value();
  auto a = s->Create({.user = "ann", .path = "/a", .kind = "upload"}, At(0));
  ASSERT_TRUE(a.ok());
  // The default is 7 * 24 = 168 hours: good at hour 167, gone at hour 168 exactly.
  EXPECT_EQ(s->Find(a->first, At(kDefaultShareHours - 1)).first, ShareState::kOk);
  EXPECT_EQ(s->Find(a->first, At(kDefaultShareHours)).first, ShareState::kGone);
  auto b = s->Create({.user = "ann", .path = "/b", .kind = "download"}, At(0));
  ASSERT_TRUE(b.ok());
  // Only the owner (or "" for the administrator) revokes.
  EXPECT_FALSE(s->Revoke(b->second.hash, "bob").ok());
  EXPECT_TRUE(s->Revoke(b->second.hash, "ann").ok());
  EXPECT_EQ(s->Find(b->first, At(1)).first, ShareState::kGone);
  EXPECT_EQ(s->List("ann").size(), 1u);
  // Has the 32 characters of a real id, so it gets past the length check and fails in the lookup
  // itself.
  EXPECT_EQ(s->Find(std::string(32, '0'), At(1)).first, ShareState::kMissing);
  // Each of these breaks one rule only: the kind, an expiry of 0, one of 8785 hours, and a
  // negative number of uses.
  for (Shares::NewShare bad :
       {Shares::NewShare{.user = "ann", .path = "/", .kind = "both"},
        Shares::NewShare{.user = "ann", .path = "/", .kind = "download", .expires_hours = 0},
        Shares::NewShare{
            .user = "ann", .path = "/", .kind = "download", .expires_hours = kMaxShareHours + 1},
        Shares::NewShare{.user = "ann", .path = "/", .kind = "download", .max_uses = -1}}) {
    EXPECT_FALSE(s->Create(bad, At(0)).ok()) << bad.kind << " " << bad.expires_hours;
  }
  // An account holds a bounded number of links.
  for (std::size_t i = 1; i < kMaxSharesPerAccount; ++i) {
    ASSERT_TRUE(s->Create({.user = "ann", .path = "/", .kind = "download"}, At(0)).ok()) << i;
  }
  // Now all 200 links are live, so clearing frees nothing. The limit is per account, hence bob
  // still gets his.
  EXPECT_FALSE(s->Create({.user = "ann", .path = "/", .kind = "download"}, At(0)).ok());
  EXPECT_TRUE(s->Create({.user = "bob", .path = "/", .kind = "download"}, At(0)).ok());
}

}  // namespace
}  // namespace varuzozor::web
