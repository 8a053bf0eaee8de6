// The sign-in door with a real account store, guard and file system; the
// directory is a fake behind the store's Directory seam.
#include "signin/signin.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "base/password.h"
#include "vfs/test_util.h"

namespace varuzozor::signin {
namespace {

using vfs::testing::Capture;
using vfs::testing::Event;

constexpr int kCost = 4;

// Answers by name alone for two people: `down` is an outage and `carol` is refused, whatever the
// password. Every other login but dana's is invalid, so an unknown name that the store passes on
// ends as kInvalid.
class Directory : public auth::Directory {
 public:
  base::Result<auth::DirectoryUser> Login(std::string_view name,
                                          std::string_view password) override {
    if (name == "down") {
      return base::Error(auth::kErrDirectoryUnavailable,
                         "the directory is not available: ldap://127.0.0.1:1: connection refused");
    }
    if (name == "carol") return base::Error(auth::kErrNotPermitted);
    std::string lower(name);
    // The folding turns "Dana" into the account "dana" with the home "people/dana"; EveryOutcome
    // uses the difference to tell the typed name from the account's. The cast to unsigned char
    // matters because tolower is undefined for most negative values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "dana" && password == "dana-password") {
      return auth::DirectoryUser{lower, "people/" + lower, {"read", "list"}};
    }
    return base::Error(auth::kErrInvalidLogin);
  }
};

struct Key {
  ssh_key key = nullptr;
  ~Key() { ssh_key_free(key); }
  std::string Line() const {
    char* b64 = nullptr;
    EXPECT_EQ(ssh_pki_export_pubkey_base64(key, &b64), SSH_OK);
    std::string line = std::string("ssh-ed25519 ") + b64 + " test";
    ssh_string_free_char(b64);
    return line;
  }
};

Key NewKey() {
  Key k;
  EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &k.key), SSH_OK);
  return k;
}

// The first event of this name, or one with the name "<none>".
Event Find(const std::vector<Event>& events, std::string_view name) {
  for (const Event& e : events) {
    if (e.name == name) return e;
  }
  return Event{base::Level::kDebug, "<none>", {}};
}

// Each test gets its own root folder and a store of nine accounts whose comparisons are counted in
// compared_ and can be held at a gate. A test shuts the gate, posts sign-ins, waits with
// WaitCompared until one is held, and then opens it, which fixes the order of events across the
// pool's thread.
class DoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VZ_SKIP_WITHOUT_CONFINEMENT();
    char tmpl[] = "/tmp/vz-signin-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    root_ = top_ + "/root";
    std::filesystem::create_directories(root_ + "/ann");
    // The home of `broken` points at this plain file, so its password passes and opening its home
    // fails.
    vfs::testing::WriteText(root_ + "/file", "not a folder");

    auto hash = [](const char* pw) { return *base::BcryptHash(pw, kCost); };
    std::vector<config::UserConfig> users(9);
    users[0].username = "ann";
    users[0].password_hash = hash("ann-password");
    users[0].permissions = {"read", "write", "delete", "list"};
    users[1].username = "ro";
    users[1].password_hash = hash("ro-password");
    users[1].home = "ann";
    users[1].permissions = {"read", "list"};
    users[2].username = "keyuser";
    users[2].public_keys = {key_.Line()};
    users[2].home = "ann";
    users[2].permissions = {"read", "list"};
    users[3].username = "broken";
    users[3].password_hash = hash("broken-password");
    users[3].home = "file";
    users[4].username = "fresh";
    users[4].password_hash = hash("fresh-password");
    // Neither folder exists yet, so signing in has to make both levels. The quota of one file
    // serves the file system test.
    users[4].home = "new/deep";
    users[4].permissions = {"read", "write", "delete", "list"};
    users[4].quota_files = 1;
    users[5].username = "off";
    users[5].password_hash = hash("off-password");
    users[5].home = "ann";
    users[5].disabled = true;
    users[6].username = "gone";
    users[6].password_hash = hash("gone-password");
    users[6].home = "ann";
    users[6].expires = "2020-01-01T00:00:00Z";
    users[7].username = "later";
    users[7].password_hash = hash("later-password");
    users[7].home = "ann";
    // With its offset this is 2198-12-31T22:00:00Z, so a time with a zone other than Z is read
    // too.
    users[7].expires = "2199-01-01T00:00:00+02:00";
    users[8].username = "offkey";
    // The same key as keyuser's: a key is looked up under the name it is offered for, so the two
    // accounts don't collide.
    users[8].public_keys = {key_.Line()};
    users[8].home = "ann";
    users[8].disabled = true;
    auth::StoreOptions so;
    so.cost = kCost;
    so.compare = [this](std::string_view hash, std::string_view password) {
      // Counted before the gate, so WaitCompared(1) returns while that comparison is still held;
      // counted after it, the wait would last until its timeout.
      compared_.fetch_add(1);
      {
        std::unique_lock lock(gate_mu_);
        gate_cv_.wait(lock, [this] { return gate_open_; });
      }
      return base::BcryptCompare(hash, password);
    };
    auto store = auth::NewStore(users, so);
    ASSERT_TRUE(store.ok()) << store.status().message();
    (*store)->SetDirectory(std::make_shared<Directory>());
    store_ = *store;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(top_, ec);
  }

  std::string top_, root_;
  Key key_ = NewKey();
  Key other_ = NewKey();
  std::shared_ptr<const auth::Store> store_;
  std::atomic<int> compared_{0};
  // Comparisons wait while the gate is shut.
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_open_ = true;
  void Gate(bool open) {
    {
      std::lock_guard lock(gate_mu_);
      gate_open_ = open;
    }
    gate_cv_.notify_all();
  }
  void WaitCompared(int n) {
    // At most 2000 waits of 5 ms, so about 10 seconds; on a timeout it just returns and leaves the
    // verdict to the test's expectations.
    for (int i = 0; i < 2000 && compared_ < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

// The answers of asynchronous sign-ins, by attempt.
class Answers {
 public:
  std::function<void(std::optional<SignedIn>)> For(int i) {
    return [this, i](std::optional<SignedIn> in) {
      std::lock_guard lock(mu_);
      got_[i] = in ? std::string(OutcomeName(in->outcome)) : "dropped";
      cv_.notify_all();
    };
  }
  // `n` counts all answers since the start, not those since the last call, which is why
  // StopDropsQueuedChecks asks for 20, then 21, then 22. After 10 seconds it returns what has
  // come, so a lost answer fails a test and doesn't hang it.
  std::map<int, std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return got_;
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, std::string> got_;
};

// Every way a sign-in ends, once, with the records each protocol's style
// gives them: SFTP names a signed-in client by its account and says how it
// signed in; FTP by the name it typed.
TEST_F(DoorTest, EveryOutcome) {
  enum class By { kPassword, kKey, kOtherKey };
  struct Case {
    const char* label;
    By by;
    const char* name;
    const char* password;
    bool blocked_before;
    Outcome want;
    const char* event;  // the door's one record; "" for none
    base::Level level;
    const char* reason;   // nullptr: no reason attribute
    bool counted;         // toward a block
    int compares;         // bcrypt comparisons (a directory name makes none here)
    const char* account;  // the account signed in (or whose home failed)
  };
  using enum Outcome;
  using L = base::Level;
  // The comparisons tell how far an attempt got: the blocked rows make none because the address is
  // refused before the store is asked, and `nobody` makes none because it is no configured account
  // and the directory answers for it. The disabled account with a wrong password ends as kInvalid
  // without a reason, so its state shows only to someone who knows the password.
  const Case cases[] = {
      {"password", By::kPassword, "ann", "ann-password", false, kSignedIn, "login", L::kInfo,
       nullptr, false, 1, "ann"},
      {"key", By::kKey, "keyuser", "", false, kSignedIn, "login", L::kInfo, nullptr, false, 0,
       "keyuser"},
      {"directory person", By::kPassword, "Dana", "dana-password", false, kSignedIn, "login",
       L::kInfo, nullptr, false, 0, "dana"},
      {"home created when missing", By::kPassword, "fresh", "fresh-password", false, kSignedIn,
       "login", L::kInfo, nullptr, false, 1, "fresh"},
      {"wrong password", By::kPassword, "ann", "wrong", false, kInvalid, "login_failed", L::kWarn,
       nullptr, true, 1, ""},
      {"unknown name", By::kPassword, "nobody", "ann-password", false, kInvalid, "login_failed",
       L::kWarn, nullptr, true, 0, ""},
      {"password for a key-only account", By::kPassword, "keyuser", "", false, kInvalid,
       "login_failed", L::kWarn, nullptr, true, 1, ""},
      {"directory unavailable", By::kPassword, "down", "x", false, kDirectoryUnavailable,
       "login_failed", L::kError, "the directory is not available", false, 0, ""},
      {"not permitted", By::kPassword, "carol", "x", false, kNotPermitted, "login_failed", L::kWarn,
       "not permitted", false, 0, ""},
      {"blocked address, password", By::kPassword, "ann", "ann-password", true, kBlocked,
       "login_failed", L::kWarn, "address is blocked", false, 0, ""},
      {"blocked address, key", By::kKey, "keyuser", "", true, kBlocked, "", L::kInfo, nullptr,
       false, 0, ""},
      {"another key", By::kOtherKey, "keyuser", "", false, kKeyRefused, "", L::kInfo, nullptr,
       false, 0, ""},
      {"key for a password account", By::kKey, "ann", "", false, kKeyRefused, "", L::kInfo, nullptr,
       false, 0, ""},
      {"disabled account", By::kPassword, "off", "off-password", false, kDisabled,
       "login_failed", L::kWarn, "the account is disabled", false, 1, ""},
      {"disabled account, wrong password", By::kPassword, "off", "wrong", false, kInvalid,
       "login_failed", L::kWarn, nullptr, true, 1, ""},
      {"disabled account, key", By::kKey, "offkey", "", false, kDisabled, "login_failed",
       L::kWarn, "the account is disabled", false, 0, ""},
      {"expired account", By::kPassword, "gone", "gone-password", false, kExpired,
       "login_failed", L::kWarn, "the account has expired", false, 1, ""},
      {"account that expires later", By::kPassword, "later", "later-password", false, kSignedIn,
       "login", L::kInfo, nullptr, false, 1, "later"},
      {"home unopenable", By::kPassword, "broken", "broken-password", false, kHomeUnavailable,
       "home_unavailable", L::kError, nullptr, false, 1, "broken"},
  };
  // Two styles over 19 cases give 38 sign-ins on one store and one root. The home new/deep is made
  // in the first round and found in the second.
  const Records styles[] = {{.user_as_typed = false, .login_method = true},
                            {.user_as_typed = true, .login_method = false}};
  const auto address = guard::Address::Parse("192.0.2.7");
  for (const Records& style : styles) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (style.user_as_typed ? " (typed name)" : ""));
      config::SecurityConfig sec = config::DefaultSecurity();
      // With a limit of 1 a single counted failure blocks the address, so g.Blocked shows directly
      // whether an outcome was counted; the guard is new for each case so that no block carries
      // over.
      sec.max_login_failures = 1;
      guard::Guard g(base::Logger(), sec);
      if (c.blocked_before) g.LoginFailed(*address);
      Door door(
          {.root = root_, .users = auth::Accounts::Of(store_), .guard = &g, .limits = nullptr, .storage = nullptr});
      auto capture = std::make_shared<Capture>();
      Attempt a{base::Logger(capture).With({{"proto", "test"}, {"remote", "192.0.2.7:2222"}}),
                address, c.name, style};
      session::Registry reg("test");
      auto sess = reg.Add("192.0.2.7:2222", [] {});
      compared_ = 0;

      SignedIn got;
      if (c.by == By::kPassword) {
        got = door.SignIn(a, c.password, sess);
      } else {
        // The path of a protocol that checks during its handshake. Enter gets the failed checks
        // too, which must come back with their own outcome and without a record from Enter.
        Checked checked = door.Key(a, c.by == By::kKey ? key_.key : other_.key);
        EXPECT_EQ(checked.method, Method::kKey);
        got = door.Enter(a, checked, sess);
      }

      EXPECT_EQ(OutcomeName(got.outcome), OutcomeName(c.want));
      EXPECT_EQ(got.fs != nullptr, c.want == kSignedIn);
      EXPECT_EQ(got.account, c.account);
      // The session gets its name only after the home has opened, so `broken` leaves it empty
      // while got.account is already set.
      EXPECT_EQ(sess->User(), c.want == kSignedIn ? c.account : "");
      EXPECT_EQ(g.Blocked(*address), c.blocked_before || c.counted);
      EXPECT_EQ(compared_, c.compares);

      auto events = capture->Events();
      ASSERT_EQ(events.size(), *c.event ? 1u : 0u);
      if (!*c.event) continue;
      Event e = events[0];
      EXPECT_EQ(e.name, c.event);
      EXPECT_EQ(e.level, c.level);
      EXPECT_EQ(e.attrs["proto"], "test");
      EXPECT_EQ(e.attrs["remote"], "192.0.2.7:2222");
      // Before the credentials pass the client is named as it typed.
      bool named_by_account = *c.account && !style.user_as_typed;
      // Dana's row shows the difference: `dana` in the first style, `Dana` in the second. For a
      // failed check c.account is empty, which gives the typed name in both.
      EXPECT_EQ(e.attrs["user"], named_by_account ? c.account : c.name);
      if (c.reason) {
        EXPECT_EQ(e.attrs["reason"], c.reason);
      } else {
        EXPECT_EQ(e.attrs.count("reason"), 0u);
      }
      if (e.name == "login") {
        if (style.login_method) {
          EXPECT_EQ(e.attrs["method"], c.by == By::kKey ? "key" : "password");
        } else {
          EXPECT_EQ(e.attrs.count("method"), 0u);
        }
      }
      if (e.name == "home_unavailable") {
        EXPECT_FALSE(e.attrs["error"].empty());
      }
    }
  }
  struct stat st {};
  EXPECT_EQ(::stat((root_ + "/new/deep").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The FS of a signed-in account holds the account's rights, the upload
// limit, the quota, the bandwidth flow and the session as meter, and logs
// under the account's name.
TEST_F(DoorTest, TheFileSystemCarriesTheAccountsRules) {
  config::SecurityConfig sec = config::DefaultSecurity();
  // One megabyte is 1048576 bytes here, so big.txt below, at 1048577, is the smallest upload that
  // must fail.
  sec.max_upload_mb = 1;
  guard::Guard g(base::Logger(), sec);
  Storage storage(base::Logger(), sec);
  rate::Limits limits;
  // Only ann has a limit, 1048576 for uploads; ro falls back to the empty defaults, so one door
  // shows both a limited and an unlimited flow.
  limits.Configure({.defaults = {}, .total = {}, .accounts = {{"ann", {1 << 20, 0}}}});
  Door door({.root = root_, .users = auth::Accounts::Of(store_), .guard = &g, .limits = &limits, .storage = &storage});
  auto capture = std::make_shared<Capture>();
  session::Registry reg("test");
  auto enter = [&](const char* name, const char* password) {
    auto sess = reg.Add("192.0.2.7:2222", [] {});
    Attempt a{base::Logger(capture).With({{"proto", "test"}, {"remote", "192.0.2.7:2222"}}),
              guard::Address::Parse("192.0.2.7"),
              name,
              {}};
    SignedIn in = door.SignIn(a, password, sess);
    EXPECT_TRUE(in.ok()) << name;
    return std::make_pair(in.fs, sess);
  };
  auto write = [](vfs::FS& fs, const char* path, std::size_t n) {
    auto f = fs.OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!f.ok()) return f.status();
    auto w = (*f)->Write(std::string(n, 'x'));
    // Closes even after a failed write, and lets the write's error win; a limit is thus seen
    // whether it shows at the open, the write or the close.
    base::Status closed = (*f)->Close();
    return w.ok() ? closed : w.status();
  };

  auto [ro, ro_sess] = enter("ro", "ro-password");
  EXPECT_TRUE(vfs::IsPermission(write(*ro, "/ro.txt", 1)));
  EXPECT_EQ(ro->flow()->account(), "ro");
  EXPECT_FALSE(ro->flow()->Limited(rate::kUp));

  auto [ann, ann_sess] = enter("ann", "ann-password");
  EXPECT_TRUE(write(*ann, "/small.txt", 5).ok());
  // Read before the big upload, so that only the five bytes and one file of small.txt are in the
  // meter.
  EXPECT_EQ(ann_sess->Info().BytesUp, 5);
  EXPECT_EQ(ann_sess->Info().Files, 1);
  EXPECT_TRUE(ann->flow()->Limited(rate::kUp));
  EXPECT_TRUE(base::Is(write(*ann, "/big.txt", (1 << 20) + 1), vfs::kErrFileTooLarge));

  auto [fresh, fresh_sess] = enter("fresh", "fresh-password");
  storage.Usage().WaitIdle();
  EXPECT_TRUE(write(*fresh, "/one.txt", 1).ok());
  EXPECT_TRUE(base::Is(write(*fresh, "/two.txt", 1), vfs::kErrQuotaExceeded));

  // Find takes the first match: ro's refused write comes before the others, so `denied` is ro's,
  // and small.txt comes before fresh's files, so `upload` is ann's.
  Event denied = Find(capture->Events(), "denied");
  EXPECT_EQ(denied.attrs["user"], "ro");
  Event upload = Find(capture->Events(), "upload");
  EXPECT_EQ(upload.attrs["user"], "ann");
  EXPECT_EQ(upload.attrs["proto"], "test");
}

// On a pool of one thread: while one check runs, a queued check whose client
// leaves is dropped without a comparison, and the others are answered in turn.
TEST_F(DoorTest, AsyncCheckOfAClientThatLeftNeverCompares) {
  Door door({.root = root_, .users = auth::Accounts::Of(store_), .guard = nullptr,
             .limits = nullptr, .storage = nullptr, .check_threads = 1});
  Attempt a{base::Logger(), guard::Address::Parse("192.0.2.7"), "ann", {}};
  Answers answers;
  std::atomic<bool> left{false};
  // Shut before the first post, so attempt 0 takes the pool's only thread and keeps it while the
  // others queue up behind.
  Gate(false);
  door.SignInAsync(a, "ann-password", nullptr, {}, answers.For(0));
  WaitCompared(1);
  door.SignInAsync(a, "ann-password", nullptr, [&] { return left.load(); }, answers.For(1));
  door.SignInAsync(a, "wrong", nullptr, [] { return false; }, answers.For(2));
  // Must come before the gate opens: otherwise attempt 1 could reach its turn, see false and
  // compare.
  left = true;
  Gate(true);
  auto got = answers.WaitFor(3);
  EXPECT_EQ(got[0], "signed_in");
  EXPECT_EQ(got[1], "dropped");
  EXPECT_EQ(got[2], "invalid");
  EXPECT_EQ(compared_, 2);

}

// Stop drops the queued checks unrun and waits only for the running one;
// after it nothing is checked, while the synchronous sign-in still works.
TEST_F(DoorTest, StopDropsQueuedChecks) {
  Door door({.root = root_, .users = auth::Accounts::Of(store_), .guard = nullptr,
             .limits = nullptr, .storage = nullptr, .check_threads = 1});
  Attempt a{base::Logger(), guard::Address::Parse("192.0.2.7"), "ann", {}};
  Answers answers;
  Gate(false);
  door.SignInAsync(a, "ann-password", nullptr, {}, answers.For(0));
  WaitCompared(1);
  for (int i = 1; i <= 20; ++i) door.SignInAsync(a, "ann-password", nullptr, {}, answers.For(i));
  // Stop joins the thread held at the gate, so it needs a thread of its own; called here it would
  // never return, as this thread opens the gate.
  std::thread stopping([&] { door.Stop(); });
  // The queued twenty are dropped while the running check still waits.
  auto got = answers.WaitFor(20);
  EXPECT_EQ(got.size(), 20u);
  // No answer for attempt 0 yet shows that Stop hands out the drops before it joins, and doesn't
  // make twenty clients wait for one comparison.
  EXPECT_EQ(got.count(0), 0u);
  Gate(true);
  stopping.join();
  got = answers.WaitFor(21);
  EXPECT_EQ(got[0], "signed_in");
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(got[i], "dropped") << i;
  EXPECT_EQ(compared_, 1);

  // Post finds the checker stopped and calls drop on this thread, so the answer is there before
  // WaitFor is called.
  door.SignInAsync(a, "ann-password", nullptr, {}, answers.For(21));
  EXPECT_EQ(answers.WaitFor(22)[21], "dropped");
  EXPECT_EQ(compared_, 1);
  EXPECT_TRUE(door.SignIn(a, "ann-password", nullptr).ok());
}

// A full queue refuses at once, on the caller's thread; the pool follows the
// processors the process may use, not the machine's count.
TEST(CheckerTest, FullQueueAndThreadsFromTheProcessors) {
  Checker c({.threads = 1, .queue = 2});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, started = false;
  std::atomic<int> ran{0}, dropped{0};
  c.Post({.gone = {}, .run = [&] {
            std::unique_lock lock(mu);
            started = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            ran++;
          },
          .drop = [&] { dropped++; }});
  {
    std::unique_lock lock(mu);
    // The first job must have left the queue before the next three come. Then two fill the queue
    // and the third is dropped; if the first still held a place, two would be dropped.
    cv.wait(lock, [&] { return started; });
  }
  for (int i = 0; i < 3; ++i) c.Post({.gone = {}, .run = [&] { ran++; }, .drop = [&] { dropped++; }});
  EXPECT_EQ(dropped, 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  c.Stop();
  // Stop may find the two queued jobs waiting or already run, so only the sum is fixed: 4 jobs,
  // each either run or dropped.
  EXPECT_EQ(ran + dropped, 4);

  cpu_set_t was;
  ASSERT_EQ(sched_getaffinity(0, sizeof(was), &was), 0);
  if (CPU_COUNT(&was) < 3) GTEST_SKIP() << "needs three processors";
  cpu_set_t two;
  CPU_ZERO(&two);
  // Takes the first two processors that are allowed, which needn't be 0 and 1: with 4 to 7 allowed
  // it picks 4 and 5.
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (CPU_ISSET(cpu, &was)) {
      CPU_SET(cpu, &two);
      ++n;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  // Only measured here and judged after the old mask is back, so that a failure is reported with
  // the thread's full mask restored.
  int on_two = CheckThreadsForMachine();
  ASSERT_EQ(sched_setaffinity(0, sizeof(was), &was), 0);
  EXPECT_EQ(on_two, 2);
  // 64 repeats kMaxThreads, which is private to checker.cc, so a change there needs one here.
  EXPECT_EQ(CheckThreadsForMachine(), std::min(CPU_COUNT(&was), 64));
}

TEST(StorageTest, UploadLimitAndDefaultQuota) {
  config::SecurityConfig s;
  EXPECT_EQ(Storage(base::Logger(), s).MaxUpload(), 0);
  s.max_upload_mb = 5;
  EXPECT_EQ(Storage(base::Logger(), s).MaxUpload(), 5 * 1048576);
  // 2^60 megabytes are 2^80 bytes, past the 2^63 - 1 an int64_t holds; the limit has to stop at
  // the maximum and not wrap to a small or negative number.
  s.max_upload_mb = int64_t{1} << 60;
  EXPECT_EQ(Storage(base::Logger(), s).MaxUpload(), std::numeric_limits<int64_t>::max());

  s.quota_bytes = 1000;
  s.quota_files = 10;
  Storage storage(base::Logger(), s);
  // Each field falls back on its own: 0 bytes takes the default of 1000, while 3 files stands
  // against the default of 10.
  vfs::Quota own = storage.QuotaFor({.bytes = 0, .files = 3});
  EXPECT_EQ(own.bytes, 1000);
  EXPECT_EQ(own.files, 3);
  s.quota_bytes = 0;
  storage.Configure(s);
  EXPECT_EQ(storage.QuotaFor({}).bytes, 0);
  EXPECT_EQ(storage.QuotaFor({}).files, 10);
}

}  // namespace
}  // namespace varuzozor::signin
