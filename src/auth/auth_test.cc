#include "auth/auth.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

namespace varuzozor::auth {
namespace {

constexpr int kTestCost = 4;  // the product hashes at 10; tests need not wait for it

using KeyPtr = std::unique_ptr<ssh_key_struct, void (*)(ssh_key)>;

KeyPtr NewKey(ssh_keytypes_e type, int bits = 0) {
  ssh_key k = nullptr;
  EXPECT_EQ(ssh_pki_generate(type, bits, &k), SSH_OK);
  return KeyPtr(k, ssh_key_free);
}

std::string Base64(ssh_key k) {
  char* b64 = nullptr;
  EXPECT_EQ(ssh_pki_export_pubkey_base64(k, &b64), SSH_OK);
  std::string s = b64;
  ssh_string_free_char(b64);
  return s;
}

config::UserConfig Account(std::string name, std::string password, std::string hash = "",
                           std::vector<std::string> keys = {}) {
  config::UserConfig u;
  u.username = std::move(name);
  u.password = std::move(password);
  u.password_hash = std::move(hash);
  u.public_keys = std::move(keys);
  u.home = "homes/" + u.username;
  u.permissions = {"read", "list"};
  return u;
}

// Records which hashes were compared.
struct Comparisons {
  std::mutex mu;
  std::vector<std::string> hashes;

  StoreOptions Options() {
    StoreOptions o;
    o.cost = kTestCost;
    o.compare = [this](std::string_view hash, std::string_view password) {
      {
        std::lock_guard<std::mutex> lock(mu);
        hashes.emplace_back(hash);
      }
      return base::BcryptCompare(hash, password);
    };
    return o;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(hashes, {});
  }
};

class FakeDirectory : public Directory {
 public:
  base::Result<DirectoryUser> Login(std::string_view name, std::string_view password) override {
    calls.fetch_add(1);
    if (name == "down") {
      return base::Error(kErrDirectoryUnavailable,
                         "the directory is not available: ldap://127.0.0.1:1: connection refused");
    }
    if (name == "outsider") return base::Error(kErrNotPermitted);
    if (name == "ldapuser" && password == "right") {
      return DirectoryUser{"ldapuser", "people/ldapuser", {"read", "write", "Delete", "list"}};
    }
    // A directory person named like a local account, found by any case of
    // the name or by a mail address; the home of a group "{username}".
    std::string folded(name);
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((folded == "alice" || folded == "dave" || folded == "alice@example.org") &&
        password == "right") {
      std::string own = folded == "dave" ? "dave" : "alice";
      return DirectoryUser{own, own, {"read", "list"}};
    }
    return base::Error(kErrInvalidLogin);
  }
  std::atomic<int> calls{0};
};

TEST(PermsOfTest, Words) {
  struct Case {
    std::vector<std::string> words;
    bool read, write, del, list;
  };
  const Case cases[] = {
      {{"read", "write", "delete", "list"}, true, true, true, true},
      {{"read", "Write", "list"}, true, false, false, true},
      {{}, false, false, false, false},
      {{"READ", " read", "read ", "delete", "delete"}, false, false, true, false},
      {{"write", "execute", ""}, false, true, false, false},
  };
  for (const Case& c : cases) {
    vfs::Perms p = PermsOf(c.words);
    EXPECT_EQ(p.Read, c.read);
    EXPECT_EQ(p.Write, c.write);
    EXPECT_EQ(p.Delete, c.del);
    EXPECT_EQ(p.List, c.list);
  }
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bob_hash = base::BcryptHash("hunter2", kTestCost + 1);
    ASSERT_TRUE(bob_hash.ok());
    carol_line_ = "command=\"ls -l\",no-pty ssh-ed25519 " + Base64(k1_.get()) + " carol@laptop";
    std::vector<config::UserConfig> users = {
        Account("alice", "secret"),
        Account("bob", "", *bob_hash),
        Account("carol", "", "", {carol_line_, "ecdsa-sha2-nistp256 " + Base64(k3_.get())}),
        Account("Dave", "pw"),
    };
    auto store = NewStore(users, cmp_.Options());
    ASSERT_TRUE(store.ok()) << store.status().message();
    store_ = *store;
    ASSERT_TRUE(cmp_.Take().empty());  // nothing is compared while building
  }

  Comparisons cmp_;
  KeyPtr k1_ = NewKey(SSH_KEYTYPE_ED25519);
  KeyPtr k2_ = NewKey(SSH_KEYTYPE_ED25519);
  KeyPtr k3_ = NewKey(SSH_KEYTYPE_ECDSA_P256);
  std::string carol_line_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, PasswordSignIn) {
  struct Case {
    const char* name;
    const char* password;
    bool ok;
    bool dummy;  // compared against the dummy hash
  };
  const Case cases[] = {
      {"alice", "secret", true, false},   {"alice", "Secret", false, false},
      {"alice", "", false, false},        {"bob", "hunter2", true, false},
      {"bob", "hunter3", false, false},   {"Dave", "pw", true, false},
      {"dave", "pw", false, true},  // letter case counts
      {"nobody", "secret", false, true},  {"", "", false, true},
      {"carol", "", false, true},  // key-only
      {"carol", "anything", false, true},
  };
  std::string dummy;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.password);
    auto user = store_->Authenticate(c.name, c.password);
    EXPECT_EQ(user.has_value(), c.ok);
    auto hashes = cmp_.Take();
    ASSERT_EQ(hashes.size(), 1u) << "exactly one comparison per attempt";
    if (c.dummy) {
      if (dummy.empty()) dummy = hashes[0];
      EXPECT_EQ(hashes[0], dummy);
    }
    auto login = store_->Login(c.name, c.password);
    cmp_.Take();
    EXPECT_EQ(login.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(login.status(), kErrInvalidLogin));
      EXPECT_EQ(login.status().message(), "invalid username or password");
    }
  }
  // The dummy hash is none of the accounts' hashes, and it costs what the
  // slowest configured hash costs.
  EXPECT_FALSE(dummy.empty());
  EXPECT_EQ(store_->dummy_cost(), kTestCost + 1);

  auto alice = store_->Login("alice", "secret");
  ASSERT_TRUE(alice.ok());
  EXPECT_EQ(alice->Name, "alice");
  EXPECT_EQ(alice->Home, "homes/alice");
  EXPECT_TRUE(alice->Perms.Read && alice->Perms.List);
  EXPECT_FALSE(alice->Perms.Write || alice->Perms.Delete);
  EXPECT_EQ(store_->Lookup("carol")->Home, "homes/carol");
  EXPECT_FALSE(store_->Lookup("Carol").has_value());
}

TEST_F(StoreTest, DirectorySignIn) {
  auto dir = std::make_shared<FakeDirectory>();
  // Without a directory, unknown names never leave the store.
  EXPECT_TRUE(base::Is(store_->Login("ldapuser", "right").status(), kErrInvalidLogin));
  store_->SetDirectory(dir);

  auto u = store_->Login("ldapuser", "right");
  ASSERT_TRUE(u.ok()) << u.status().message();
  EXPECT_EQ(u->Name, "ldapuser");
  EXPECT_EQ(u->Home, "people/ldapuser");
  EXPECT_TRUE(u->Perms.Read && u->Perms.Write && u->Perms.List);
  EXPECT_FALSE(u->Perms.Delete);  // "Delete" is not a permission word
  EXPECT_EQ(dir->calls.load(), 1);
  EXPECT_FALSE(store_->AuthenticateKey("ldapuser", k1_.get()).has_value());

  // Directory errors come back unchanged.
  struct Case {
    const char* name;
    const base::Sentinel* kind;
    const char* message;
  };
  const Case cases[] = {
      {"down", &kErrDirectoryUnavailable,
       "the directory is not available: ldap://127.0.0.1:1: connection refused"},
      {"outsider", &kErrNotPermitted, "this account may not use the file servers"},
      {"stranger", &kErrInvalidLogin, "invalid username or password"},
  };
  for (const Case& c : cases) {
    auto r = store_->Login(c.name, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.status(), *c.kind)) << c.name;
    EXPECT_EQ(r.status().message(), c.message);
  }
  EXPECT_EQ(dir->calls.load(), 4);

  // A configured name never falls back, also with a wrong password or no password at all.
  for (const char* name : {"alice", "carol"}) {
    EXPECT_TRUE(base::Is(store_->Login(name, "right").status(), kErrInvalidLogin));
  }
  EXPECT_EQ(dir->calls.load(), 4);
  EXPECT_TRUE(store_->Login("alice", "secret").ok());

  // Nor in another letter case: the directory would take "ALICE" for its
  // "alice" and hand out the local account's home.
  for (const char* name : {"ALICE", "Alice", "dave", "DAVE"}) {
    SCOPED_TRACE(name);
    auto r = store_->Login(name, "right");
    EXPECT_TRUE(base::Is(r.status(), kErrInvalidLogin));
  }
  EXPECT_EQ(dir->calls.load(), 4);
  // A name the store does not know, which the directory answers with a
  // local account's name, is refused as well.
  auto r = store_->Login("alice@example.org", "right");
  EXPECT_TRUE(base::Is(r.status(), kErrNotPermitted)) << r.status().message();
  EXPECT_EQ(dir->calls.load(), 5);
}

TEST_F(StoreTest, PublicKeys) {
  const std::string k1 = Base64(k1_.get());
  EXPECT_TRUE(store_->AuthenticateKey("carol", k1_.get()).has_value());
  EXPECT_TRUE(store_->AuthenticateKey("carol", k3_.get()).has_value());   // the second line
  EXPECT_FALSE(store_->AuthenticateKey("carol", k2_.get()).has_value());  // same type, other key
  EXPECT_FALSE(store_->AuthenticateKey("Carol", k1_.get()).has_value());
  EXPECT_FALSE(store_->AuthenticateKey("alice", k1_.get()).has_value());
  EXPECT_FALSE(store_->AuthenticateKey("nobody", k1_.get()).has_value());
  EXPECT_FALSE(store_->AuthenticateKey("carol", nullptr).has_value());

  // The line of k1 carries options and a comment; a key alone still matches it.
  ssh_key bare = nullptr;
  ASSERT_EQ(ssh_pki_import_pubkey_base64(k1.c_str(), SSH_KEYTYPE_ED25519, &bare), SSH_OK);
  auto carol = store_->AuthenticateKey("carol", bare);
  ssh_key_free(bare);
  ASSERT_TRUE(carol.has_value());
  EXPECT_EQ(carol->Name, "carol");
  EXPECT_EQ(carol->Home, "homes/carol");

  // The public key of a private key (what a client proves it holds) matches too.
  ssh_key pub = nullptr;
  ASSERT_EQ(ssh_pki_export_privkey_to_pubkey(k3_.get(), &pub), SSH_OK);
  EXPECT_TRUE(store_->AuthenticateKey("carol", pub).has_value());
  ssh_key_free(pub);
}

TEST(NewStoreTest, BrokenAccountsAreNamed) {
  KeyPtr k = NewKey(SSH_KEYTYPE_ED25519);
  const std::string b64 = Base64(k.get());
  struct Case {
    config::UserConfig user;
    std::string want;
  };
  const Case cases[] = {
      {Account("eve", "", "", {"ssh-ed25519"}), "account \"eve\": public key: "},
      {Account("eve", "", "", {"ssh-ed25519 AAAAnotakey"}), "account \"eve\": public key: "},
      {Account("eve", "", "", {"ssh-rsa " + b64}), "account \"eve\": public key: "},
      {Account("eve", "", "", {"# just a comment"}), "account \"eve\": public key: "},
      {Account("e\"ve", "pw", "", {"garbage"}), "account \"e\\\"ve\": public key: "},
      {Account("eve", "", "$2b$10$tooshort"),
       "account \"eve\": password_hash is not a bcrypt hash: "},
      {Account("eve", "", "plain-text"), "account \"eve\": password_hash is not a bcrypt hash: "},
      {Account("eve", std::string(73, 'x')), "account \"eve\": bcrypt: "},
  };
  for (const Case& c : cases) {
    std::vector<config::UserConfig> users = {Account("first", "ok"), c.user};
    StoreOptions o;
    o.cost = kTestCost;
    auto store = NewStore(users, o);
    ASSERT_FALSE(store.ok()) << c.want;
    EXPECT_TRUE(store.status().message().starts_with(c.want)) << store.status().message();
  }
}

TEST(NewStoreTest, DummyCostFollowsTheSlowestHash) {
  StoreOptions o;
  o.cost = kTestCost;
  auto plain = NewStore({Account("a", "pw")}, o);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->dummy_cost(), kTestCost);
  auto h6 = base::BcryptHash("pw", 6);
  ASSERT_TRUE(h6.ok());
  auto slow = NewStore({Account("a", "pw"), Account("b", "", *h6)}, o);
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ((*slow)->dummy_cost(), 6);
  // The product's own floor.
  auto product = NewStore({});
  ASSERT_TRUE(product.ok());
  EXPECT_EQ((*product)->dummy_cost(), 10);
  auto h = HashPassword("pw");
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->starts_with("$2b$10$"));
  EXPECT_TRUE(base::BcryptCompare(*h, "pw"));
}

TEST_F(StoreTest, ParallelSignIns) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0}, refused{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        bool right = (t + i) % 2 == 0;
        auto r = store_->Login(t % 2 ? "alice" : "nobody", right ? "secret" : "wrong");
        (r.ok() ? ok : refused).fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Odd threads sign in as alice: right password when t+i is even.
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(refused.load(), 32);
}

}  // namespace
}  // namespace varuzozor::auth
