#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model_test_util.h"

namespace varuzozor::core {
namespace {

using ::testing::StartsWith;

class AdminsTest : public ModelTest {};

// Every changing operation, by the role it gives or keeps.
TEST_F(AdminsTest, RolesAcrossOperations) {
  Manager& m = Make();
  struct Case {
    std::string role;
    bool valid;
  };
  const Case roles[] = {
      {"administrator", true}, {"operator", true}, {"viewer", true},
      {"root", false},         {"Viewer", false},
  };
  int n = 0;
  for (const Case& c : roles) {
    SCOPED_TRACE(c.role);
    std::string name = std::string("user").append(std::to_string(n++));
    // Add
    base::Status s = m.AddAdmin(name, TestHash("pw"), c.role);
    EXPECT_EQ(s.ok(), c.valid) << s.message();
    if (!c.valid) {
      EXPECT_TRUE(base::Is(s, kErrInvalidConfig));
      EXPECT_THAT(s.message(), StartsWith("invalid configuration: admin.users[1].role: "));
      EXPECT_FALSE(m.LookupAdmin(name).has_value());
      // Update of an existing account to this role
      s = m.UpdateAdmin("alice", c.role, "");
      EXPECT_TRUE(base::Is(s, kErrInvalidConfig)) << s.message();
      EXPECT_EQ(m.LookupAdmin("alice")->Role, "operator");
      continue;
    }
    auto got = m.LookupAdmin(name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Role, c.role);
    // Update: the role changes; an empty role keeps it; the hash follows.
    ASSERT_TRUE(m.UpdateAdmin(name, "viewer", "").ok());
    EXPECT_EQ(m.LookupAdmin(name)->Role, "viewer");
    ASSERT_TRUE(m.UpdateAdmin(name, c.role, TestHash("pw2")).ok());
    got = m.LookupAdmin(name);
    EXPECT_EQ(got->Role, c.role);
    EXPECT_EQ(got->PasswordHash, TestHash("pw2"));
    // Second factor on and off
    ASSERT_TRUE(m.SetAdminMFA(name, "JBSWY3DPEHPK3PXPJBSWY3DP", {"a", "b"}).ok());
    EXPECT_TRUE(m.AdminUsers().back().MFA);
    EXPECT_EQ(m.LookupAdmin(name)->RecoveryCodesLeft, 2);
    ASSERT_TRUE(m.SetAdminMFA(name, "", {"a", "b"}).ok());
    got = m.LookupAdmin(name);
    EXPECT_EQ(got->TotpSecret, "");
    EXPECT_EQ(got->RecoveryCodesLeft, 0);
    // Remove
    ASSERT_TRUE(m.RemoveAdmin(name).ok());
    EXPECT_FALSE(m.LookupAdmin(name).has_value());
  }
  EXPECT_EQ(FileConfig().admin->users.size(), 1u);
}

TEST_F(AdminsTest, ErrorsAreRecognisableThroughWrapping) {
  Manager& m = Make();
  auto wrapped = [](const base::Status& s) { return base::Wrap(base::Wrap(s, "a"), "b"); };
  EXPECT_TRUE(base::Is(wrapped(m.UpdateAdmin("nobody", "viewer", "")), kErrNoSuchAdmin));
  EXPECT_TRUE(base::Is(wrapped(m.RemoveAdmin("nobody")), kErrNoSuchAdmin));
  EXPECT_TRUE(base::Is(wrapped(m.SetAdminMFA("nobody", "", {})), kErrNoSuchAdmin));
  EXPECT_EQ(m.RemoveAdmin("nobody").message(), "no such administrator");
  auto used = m.UseRecoveryCode("nobody", "x");
  ASSERT_TRUE(used.ok());
  EXPECT_FALSE(*used);
  auto dir = m.DirectorySettings();
  EXPECT_TRUE(base::Is(wrapped(dir.status()), kErrDirectoryOff));
  EXPECT_EQ(dir.status().message(), "directory sign-in is not on");
  auto tried = m.TestLDAP("alice", "alice-pw");
  EXPECT_TRUE(base::Is(wrapped(tried.status()), kErrDirectoryOff));

  cfg_.admin.reset();
  Manager& bare = Make();
  for (const base::Status& s :
       {bare.AddAdmin("x", TestHash("pw"), "viewer"), bare.UpdateAdmin("x", "viewer", ""),
        bare.RemoveAdmin("x"), bare.SetAdminMFA("", "", {})}) {
    EXPECT_TRUE(base::Is(wrapped(s), kErrNoAdminSignIn)) << s.message();
    EXPECT_EQ(s.message(), "there is no administrator sign-in here");
  }
  EXPECT_FALSE(bare.LookupAdmin("").has_value());
  EXPECT_TRUE(bare.AdminUsers().empty());
  EXPECT_FALSE(bare.HasAdminUsers());
}

TEST_F(AdminsTest, NamesMatchWithoutRegardToCase) {
  cfg_.admin->users.push_back({"Änne", TestHash("x"), "viewer", "", {}});
  Manager& m = Make();
  auto main = m.LookupAdmin("");
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->Username, "");
  EXPECT_EQ(main->Role, "administrator");
  EXPECT_EQ(main->PasswordHash, TestHash("main-pw"));
  auto alice = m.LookupAdmin("ALICE");
  ASSERT_TRUE(alice.has_value());
  EXPECT_EQ(alice->Username, "Alice");
  EXPECT_EQ(m.LookupAdmin("äNNE")->Username, "Änne");
  // A second account differing only in case is refused.
  base::Status s = m.AddAdmin("äNNE", TestHash("x"), "viewer");
  EXPECT_TRUE(base::Is(s, kErrInvalidConfig)) << s.message();
  EXPECT_TRUE(m.HasAdminUsers());
  EXPECT_EQ(m.AdminUsers().size(), 2u);
}

TEST_F(AdminsTest, FiftyFirstAdministratorIsRefusedAndNothingWritten) {
  for (int i = 1; i < 50; ++i) {
    cfg_.admin->users.push_back(
        {std::string("u").append(std::to_string(i)), TestHash("x"), "viewer", "", {}});
  }
  Manager& m = Make();
  std::string file = FileText();
  base::Status s = m.AddAdmin("one-too-many", TestHash("x"), "viewer");
  EXPECT_EQ(s.message(), "invalid configuration: admin.users: at most 50 are allowed");
  EXPECT_EQ(FileText(), file);
  EXPECT_EQ(m.AdminUsers().size(), 50u);
  // A change of nothing writes the same content.
  ASSERT_TRUE(m.UpdateAdmin("u1", "", "").ok());
  EXPECT_EQ(FileText(), file);
}

TEST_F(AdminsTest, RecoveryCodesAreSpentOnce) {
  cfg_.admin->totp_secret = "JBSWY3DPEHPK3PXPJBSWY3DP";
  cfg_.admin->recovery_codes = {"h1", "h2", "h3"};
  Manager& m = Make();
  auto used = m.UseRecoveryCode("", "h2");
  ASSERT_TRUE(used.ok());
  EXPECT_TRUE(*used);
  used = m.UseRecoveryCode("", "h2");
  ASSERT_TRUE(used.ok());
  EXPECT_FALSE(*used);
  EXPECT_EQ(FileConfig().admin->recovery_codes, (std::vector<std::string>{"h1", "h3"}));
  EXPECT_EQ(m.LookupAdmin("")->RecoveryCodesLeft, 2);
}

TEST_F(AdminsTest, ChangesMadeToTheFileByTheCommandLineAreSeen) {
  Manager& m = Make();
  ASSERT_EQ(m.LookupAdmin("")->PasswordHash, TestHash("main-pw"));
  EditFile([](config::Config& c) { c.admin->password_hash = TestHash("passwd-cmd"); });
  // Within half a second of the last check the file is not read again.
  EXPECT_EQ(m.LookupAdmin("")->PasswordHash, TestHash("main-pw"));
  WaitForFileCheck();
  EXPECT_EQ(m.LookupAdmin("")->PasswordHash, TestHash("passwd-cmd"));

  // A half-written file is ignored and read at the next check.
  std::string good = FileText();
  {
    std::ofstream out(path_, std::ios::trunc);
    out << good.substr(0, good.size() / 2);
  }
  WaitForFileCheck();
  EXPECT_EQ(m.LookupAdmin("")->PasswordHash, TestHash("passwd-cmd"));
  {
    config::Config c = cfg_;
    c.admin->password_hash = TestHash("again");
    ASSERT_TRUE(c.Save(path_).ok());
  }
  WaitForFileCheck();
  EXPECT_EQ(m.LookupAdmin("")->PasswordHash, TestHash("again"));
  // Only the administrators and the tokens are taken from the file.
  EXPECT_EQ(m.View().users, ViewOf(cfg_).users);
}

}  // namespace
}  // namespace varuzozor::core
