// Sign-in, sessions, the failure limits and the second factor, through the
// real route table and gate, with a real Manager on a temporary configuration
// and a clock the test moves.
#include "admin/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <regex>
#include <thread>

#include "admin/api.h"
#include "admin/handler.h"
#include "admin/json_io.h"
#include "base/json.h"
#include "core/model_test_util.h"
#include "totp/totp.h"

namespace varuzozor::admin {
namespace {

namespace json = boost::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Goes with the cookie requests that change something; the requests made with a token leave it
// out.
const std::pair<std::string, std::string> kJSON{"Content-Type", "application/json"};

// Every test gets a fresh Manager, Auth and Handler. Time is now_ of the base fixture, which Auth
// reads through a lambda: adding to it ages sessions, failures, pending secrets and one-time codes
// together, without waiting.
class AuthTest : public core::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    Make();
    auth_ = std::make_shared<Auth>(*mgr_, log_, [this] { return now_; });
    ASSERT_TRUE(auth_->Init().ok());
    // The gate gets the same Auth object that api_ hands to the endpoints. A test can therefore
    // fill a limit directly through auth_ and see the effect in an HTTP answer.
    HandlerOptions opts;
    opts.config = *cfg_.admin;
    opts.sign_in = auth_;
    auto h = NewHandler(std::move(opts));
    ASSERT_TRUE(h.ok()) << h.status().message();
    handler_ = std::move(h).value();
    api_.mgr = mgr_.get();
    api_.auth = auth_.get();
    api_.log = log_;
    InstallSignIn(*handler_, api_);
    InstallTokens(*handler_, api_);
    InstallAdmins(*handler_, api_);
    // Stand-ins for endpoints of other groups: they show who the gate let in.
    auto echo = [](Response& w, Request& r) {
      WriteJSON(w, 200, json::object{{"actor", Actor(r)}, {"role", Sess(r).role}});
    };
    for (const char* p : {"GET /api/me", "GET /api/status", "GET /api/config", "PUT /api/config",
                          "POST /api/start", "GET /api/central/config"}) {
      ASSERT_TRUE(handler_->Handle(p, echo));
    }
  }

  // Runs a hand-made request through Route and Serve without a socket and returns the answer
  // whatever its status. The remote carries a port because a real one does; limits and audit
  // entries go by the host part, so another port is still the same client.
  Response Do(std::string method, std::string target, Fields headers = {}, std::string body = "",
              std::string remote = "192.0.2.7:50123") {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    r.body = std::move(body);
    r.remote = std::move(remote);
    Response w;
    handler_->Route(r);
    handler_->Serve(w, r);
    return w;
  }

  // All three fields are sent even when empty. An empty user name means the main administrator, an
  // empty code means that none was typed.
  Response Login(const std::string& user, const std::string& password, const std::string& code = "",
                 const std::string& remote = "192.0.2.7:50123") {
    json::object o{{"username", user}, {"password", password}, {"code", code}};
    return Do("POST", "/api/login", {kJSON}, json::serialize(o), remote);
  }

  // The cookie header that carries the session a sign-in answer set.
  static std::pair<std::string, std::string> CookieOf(const Response& w) {
    // Cuts "name=id; Path=/; ..." at the first semicolon, as a browser sends back the pair without
    // its attributes. An answer without Set-Cookie gives an empty value.
    std::string c(w.headers.Get("Set-Cookie"));
    return {"Cookie", c.substr(0, c.find(';'))};
  }

  // Signs in and returns the session cookie header.
  std::pair<std::string, std::string> SignIn(const std::string& user, const std::string& password,
                                             const std::string& code = "") {
    Response w = Login(user, password, code);
    EXPECT_EQ(w.status, 200) << w.body;
    return CookieOf(w);
  }

  // Uses EXPECT because the ASSERT macros return without a value and so fit void functions only. A
  // body that is no JSON object fails the test and yields an empty object, so the caller can run
  // on.
  static json::object Body(const Response& w) {
    auto v = base::ParseJson(w.body);
    EXPECT_TRUE(v.ok() && v->is_object()) << w.body;
    return v.ok() && v->is_object() ? v->get_object() : json::object{};
  }
  // Gives an empty string when the answer has no error field.
  static std::string ErrorOf(const Response& w) {
    json::object o = Body(w);
    return o.contains("error") ? std::string(o["error"].as_string()) : "";
  }

  // The newest entry comes first, so index 0 is what the latest request left behind.
  std::vector<audit::Entry> Audit() {
    auto t = mgr_->AuditTrail(100);
    EXPECT_TRUE(t.ok());
    return t.ok() ? t->entries : std::vector<audit::Entry>{};
  }

  // A one-time code belongs to a 30-second period counted from the epoch: 95 s after it is period
  // 95 / 30 = 3.
  std::string CodeAt(const std::string& secret, base::SysTime t) {
    auto step = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() / 30;
    return *totp::Code(secret, static_cast<uint64_t>(step));
  }

  // Turns the second factor on for `user` through the endpoints; returns the
  // secret and fills the recovery codes.
  std::string EnableMFA(const std::pair<std::string, std::string>& cookie,
                        std::vector<std::string>* codes) {
    // Enabling spends the code of the current period for this account, so a test that wants to
    // sign in with a code afterwards has to move the clock by 30 s first. Recovery codes are
    // appended to the caller's list, and an empty secret is returned when a step fails.
    Response setup = Do("POST", "/api/mfa/setup", {kJSON, cookie}, "{}");
    EXPECT_EQ(setup.status, 200) << setup.body;
    if (setup.status != 200) return "";
    std::string secret(Body(setup)["secret"].as_string());
    Response on = Do("POST", "/api/mfa/enable", {kJSON, cookie},
                     json::serialize(json::object{{"code", CodeAt(secret, now_)}}));
    EXPECT_EQ(on.status, 200) << on.body;
    if (on.status != 200) return "";
    json::object answer = Body(on);
    for (const auto& c : answer["recovery_codes"].as_array()) {
      codes->emplace_back(c.as_string());
    }
    return secret;
  }

  std::shared_ptr<Auth> auth_;
  std::unique_ptr<Handler> handler_;
  Api api_;
};

// Follows two accounts through sign-in, use and sign-out, to show that their sessions are
// independent and that each step leaves the expected audit entry.
TEST_F(AuthTest, SignInSessionAndSignOut) {
  Response bad = Login("", "nope");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(ErrorOf(bad), "wrong password");
  EXPECT_FALSE(bad.headers.Has("Set-Cookie"));
  // An unknown name is answered with the same text as a wrong password, so the answer does not
  // tell which names exist.
  EXPECT_EQ(ErrorOf(Login("nobody", "main-pw")), "wrong password");

  Response ok = Login("", "main-pw");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(Body(ok).contains("servers"));
  std::string set(ok.headers.Get("Set-Cookie"));
  // 64 hex digits are the 32 random bytes of the id, and 43200 s are twelve hours. There is no
  // Secure attribute, because api_.secure is false here.
  EXPECT_TRUE(std::regex_match(set, std::regex("quellane_session=[0-9a-f]{64}; Path=/; "
                                               "Max-Age=43200; HttpOnly; SameSite=Strict")))
      << set;
  auto admin = CookieOf(ok);
  EXPECT_EQ(Body(Do("GET", "/api/me", {admin}))["actor"], "administrator");

  // A named administrator: the name matches in any case, the stored one is kept.
  auto alice = SignIn(" ALICE ", "admin-alice");
  Response me = Do("GET", "/api/me", {alice});
  EXPECT_EQ(Body(me)["actor"], "Alice (operator)");

  Response out = Do("POST", "/api/logout", {kJSON, alice}, "{}");
  EXPECT_EQ(out.status, 200);
  // The emptied value with Max-Age=0 removes the cookie in the browser; the next check shows that
  // the server has forgotten the session too.
  EXPECT_EQ(out.headers.Get("Set-Cookie"),
            "quellane_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(ErrorOf(Do("GET", "/api/me", {alice})), "sign in first");
  EXPECT_EQ(Do("GET", "/api/me", {admin}).status, 200);
  // An id of the right form that was never given out is refused like a missing one.
  EXPECT_EQ(Do("GET", "/api/me", {{"Cookie", "quellane_session=" + std::string(64, 'a')}}).status,
            401);

  // Audit: the failures as "not signed in" with the name sent, the sign-ins
  // with the new session's actor; logging out is not audited.
  std::vector<audit::Entry> trail = Audit();
  // Two failures and two sign-ins, newest first: Alice, the main administrator, "nobody", and last
  // the failed main sign-in, whose target is empty because no name was sent.
  ASSERT_EQ(trail.size(), 4u);
  EXPECT_EQ(trail[0].Action, "login");
  EXPECT_EQ(trail[0].Actor, "Alice (operator)");
  EXPECT_EQ(trail[0].Remote, "192.0.2.7");
  EXPECT_EQ(trail[1].Actor, "administrator");
  EXPECT_EQ(trail[2].Action, "login_failed");
  EXPECT_EQ(trail[2].Actor, "not signed in");
  EXPECT_EQ(trail[2].Target, "nobody");
  EXPECT_EQ(trail[3].Target, "");
}

TEST_F(AuthTest, SecureCookieOverTLS) {
  // Set after the installers ran and still effective: the endpoints look at the shared record on
  // each request and not at a copy taken at installation.
  api_.secure = true;
  Response ok = Login("", "main-pw");
  EXPECT_NE(std::string(ok.headers.Get("Set-Cookie")).find("; HttpOnly; Secure; SameSite=Strict"),
            std::string::npos);
}

TEST_F(AuthTest, SessionEndsTwelveHoursAfterSignIn) {
  auto admin = SignIn("", "main-pw");
  // One minute before the end the session works, and using it does not prolong it. The next step
  // goes to 12:00:01, one second past the expiry; at exactly 12:00:00 it would still count.
  now_ += std::chrono::hours(11) + std::chrono::minutes(59);
  EXPECT_EQ(Do("GET", "/api/me", {admin}).status, 200);
  now_ += std::chrono::minutes(1) + std::chrono::seconds(1);
  Response gone = Do("GET", "/api/me", {admin});
  EXPECT_EQ(ErrorOf(gone), "sign in first");
  EXPECT_EQ(Body(gone)["reason"], "expired");
  // Expired sessions are gone from the table, also those nobody asks about.
  auto other = SignIn("alice", "admin-alice");
  now_ += std::chrono::hours(13);
  SignIn("", "main-pw");
  // The sign-in just made swept the session of `other` without anyone presenting it, which leaves
  // the new one. The sweep also wrote the note that the next check reads.
  EXPECT_EQ(auth_->Sessions(), 1u);
  EXPECT_EQ(Body(Do("GET", "/api/me", {other}))["reason"], "expired");
  // A cookie the page never gave, or one signed out, has no reason.
  EXPECT_FALSE(Body(Do("GET", "/api/me", {{"Cookie", "quellane_session=" + std::string(64, 'a')}}))
                   .contains("reason"));
}

// Goes through the ways a session ends before its time: a new password through the model, a new
// password in the file, DropSessions, and removal of the account. Each has its own reason, and the
// other account's session must survive.
TEST_F(AuthTest, PasswordChangeAndDropEndSessions) {
  auto main = SignIn("", "main-pw");
  auto alice = SignIn("alice", "admin-alice");
  ASSERT_TRUE(mgr_->UpdateAdmin("alice", "", core::TestHash("new-pw")).ok());
  EXPECT_EQ(ErrorOf(Do("GET", "/api/me", {alice})), "sign in first");
  // The request before this one ended the session and this one finds the note. Reading a note does
  // not use it up.
  EXPECT_EQ(Body(Do("GET", "/api/me", {alice}))["reason"], "password_changed");
  EXPECT_EQ(Do("GET", "/api/me", {main}).status, 200);

  // A change on the command line reaches the page through the file.
  alice = SignIn("alice", "new-pw");
  core::ModelTest::WaitForFileCheck();
  // Changes the main administrator's hash behind the Manager's back. The session of `main` must
  // end because its tag no longer fits, while Alice's hash is untouched and her session goes on.
  EditFile([](config::Config& c) { c.admin->password_hash = core::TestHash("other-pw"); });
  core::ModelTest::WaitForFileCheck();
  EXPECT_EQ(Body(Do("GET", "/api/me", {main}))["reason"], "password_changed");
  EXPECT_EQ(Do("GET", "/api/me", {alice}).status, 200);

  // The session was made under "alice"; the upper-case name must find it, since names are compared
  // case-folded.
  auth_->DropSessions("ALICE", "role_changed");
  EXPECT_EQ(Body(Do("GET", "/api/me", {alice}))["reason"], "role_changed");
  // Removal through the model ends the session at once too.
  alice = SignIn("alice", "new-pw");
  ASSERT_TRUE(mgr_->RemoveAdmin("alice").ok());
  EXPECT_EQ(Body(Do("GET", "/api/me", {alice}))["reason"], "removed");
}

// The main administrator (and a named one alike) changes their own password
// with the current one; other sessions of the account end, this one goes on
// under a new cookie.
TEST_F(AuthTest, OwnPasswordChange) {
  // Two sessions of one account and one of another, to tell apart what a password change ends and
  // what it leaves alone.
  auto here = SignIn("", "main-pw");
  auto there = SignIn("", "main-pw");
  auto alice = SignIn("alice", "admin-alice");
  auto change = [&](const std::pair<std::string, std::string>& cookie, const char* old_pw,
                    const char* new_pw) {
    return Do("POST", "/api/me/password", {kJSON, cookie},
              json::serialize(json::object{{"old_password", old_pw}, {"new_password", new_pw}}));
  };
  Response w = change(here, "wrong", "new-main-pw");
  // 403 and not 401: the session itself is good, and a mistyped password must not look like being
  // signed out.
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(ErrorOf(w), "the current password is wrong");
  w = change(here, "main-pw", "short");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(Do("GET", "/api/me", {there}).status, 200);  // nothing changed yet

  w = change(here, "main-pw", "new-main-pw");
  ASSERT_EQ(w.status, 200) << w.body;
  auto renewed = CookieOf(w);
  EXPECT_EQ(Do("GET", "/api/me", {renewed}).status, 200);
  EXPECT_EQ(Body(Do("GET", "/api/me", {there}))["reason"], "password_changed");
  // Even the cookie that made the change is finished, as it was tied to the old hash. The browser
  // goes on with the one from the answer.
  EXPECT_EQ(Body(Do("GET", "/api/me", {here}))["reason"], "password_changed");
  EXPECT_EQ(Do("GET", "/api/me", {alice}).status, 200);
  EXPECT_EQ(Login("", "main-pw").status, 401);
  SignIn("", "new-main-pw");
  // The new hash must also be in the file, or the old password would return with the next start.
  EXPECT_TRUE(base::BcryptCompare(FileConfig().admin->password_hash, "new-main-pw"));

  w = change(alice, "admin-alice", "new-alice-pw");
  ASSERT_EQ(w.status, 200) << w.body;
  SignIn("alice", "new-alice-pw");

  std::vector<audit::Entry> trail = Audit();
  std::vector<std::string> changed;
  for (const audit::Entry& e : trail) {
    if (e.Action != "admin_changed") continue;
    changed.push_back(e.Target);
    // One change per entry, with "(changed)" in place of the value, so neither the password nor
    // its hash reaches the audit trail.
    ASSERT_EQ(e.Changes.size(), 1u);
    EXPECT_EQ(e.Changes[0].Path, "password");
    EXPECT_EQ(e.Changes[0].To, "(changed)");
  }
  // Newest first, so Alice stands before the main administrator. The two refused attempts are
  // absent.
  EXPECT_EQ(changed, (std::vector<std::string>{"Alice", "administrator"}));
}

TEST_F(AuthTest, SessionTakesTheRoleAsTheFileHasItNow) {
  // Alice is the first named administrator of the test configuration. She is raised to
  // administrator so that she may create accounts, which the call for "eve" then proves before the
  // demotion.
  EditFile([](config::Config& c) { c.admin->users[0].role = "administrator"; });
  core::ModelTest::WaitForFileCheck();
  auto alice = SignIn("alice", "admin-alice");
  auto create = [&](const std::string& name) {
    return Do("POST", "/api/admins", {kJSON, alice},
              json::serialize(json::object{
                  {"username", name}, {"password", "long-enough"}, {"role", "administrator"}}));
  };
  ASSERT_EQ(create("eve").status, 200);

  // Demoted by a hand edit of the file: the open session follows.
  core::ModelTest::WaitForFileCheck();
  EditFile([](config::Config& c) { c.admin->users[0].role = "viewer"; });
  core::ModelTest::WaitForFileCheck();
  // Sent with the cookie from before the demotion. The session stays open but is judged by the
  // role the file has now, so the answer is 403 and not a request to sign in.
  Response w = create("mallory");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(ErrorOf(w), "your role does not allow this");
  EXPECT_EQ(Do("POST", "/api/start", {kJSON, alice}, "{}").status, 403);
  json::object me = Body(Do("GET", "/api/me", {alice}));
  EXPECT_EQ(me["role"], "viewer");
  EXPECT_EQ(me["actor"], "Alice (viewer)");
  // The refusal has to come before the endpoint acts: no account may have been created.
  EXPECT_FALSE(mgr_->LookupAdmin("mallory"));

  // Removed in the file: the session ends.
  EditFile([](config::Config& c) { c.admin->users.erase(c.admin->users.begin()); });
  core::ModelTest::WaitForFileCheck();
  EXPECT_EQ(ErrorOf(Do("GET", "/api/me", {alice})), "sign in first");
  // Looking up the removed account erased the session from the table. It was the only one, as
  // "eve" never signed in.
  EXPECT_EQ(auth_->Sessions(), 0u);
}

TEST_F(AuthTest, AddressLimitAndRetryAfter) {
  // The failures fall at 0, 1, 2, 3 and 4 s, and the clock stands at 5 s afterwards. The spacing
  // lets them leave the window one at a time.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Login("", "wrong").status, 401);
    now_ += std::chrono::seconds(1);
  }
  // The oldest failure is 5 s old: 55 s to wait, sent as 56.
  Response locked = Login("", "main-pw");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(ErrorOf(locked), "too many wrong passwords; try again in a minute");
  EXPECT_EQ(locked.headers.Get("Retry-After"), "56");
  // The lock covers tokens and second-factor changes from that address, not
  // other addresses.
  Response token = Do("GET", "/api/status", {{"Authorization", "Bearer qlt_x"}});
  EXPECT_EQ(token.status, 429);
  EXPECT_EQ(ErrorOf(token), "too many wrong tokens or passwords; try again in a minute");
  EXPECT_EQ(Login("", "main-pw", "", "192.0.2.8:1").status, 200);

  // The clock is now at 59.5 s and 0.5 s of waiting is left: rounded down to 0, plus one, gives
  // "1".
  now_ += std::chrono::milliseconds(54500);
  EXPECT_EQ(Login("", "main-pw").headers.Get("Retry-After"), "1");
  now_ += std::chrono::milliseconds(500);  // the oldest failure is a minute old
  // At 60 s the first failure drops out and four remain, one below the limit. The refused requests
  // in between were not counted, or the address would still be locked.
  EXPECT_EQ(Login("", "main-pw").status, 200);
  // The main administrator's good sign-in forgot the address's failures.
  EXPECT_EQ(auth_->LockedOut("192.0.2.7").count(), 0);
}

TEST_F(AuthTest, UserNameLimitAcrossAddresses) {
  // Each failure comes from its own address, so no address gets near its limit of five and the
  // name alone reaches its limit of twenty.
  for (int i = 0; i < 20; ++i) {
    Response w = Login("Alice", "wrong", "", "198.51.100." + std::to_string(i) + ":4000");
    ASSERT_EQ(w.status, 401) << i;
  }
  // The blanks and the lower case lead to the same key as "Alice". The address is new and the
  // password right, so the refusal can come from the name alone.
  Response locked = Login(" alice ", "admin-alice", "", "203.0.113.9:1");
  EXPECT_EQ(locked.status, 429);
  // The clock did not move, so the full 60 s are left, sent as 61.
  EXPECT_EQ(locked.headers.Get("Retry-After"), "61");
  // The same address may still sign in to another account: the lock on the name does not extend to
  // it.
  EXPECT_EQ(Login("", "main-pw", "", "203.0.113.9:1").status, 200);
}

// Attempts that have not finished take up places like failures do, so a burst of parallel guesses
// cannot slip past the limit before the first one is counted.
TEST_F(AuthTest, AttemptsUnderWayCountAndRelease) {
  std::vector<Auth::Admission> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(auth_->AdmitKey("192.0.2.7", kAddressLimit));
    ASSERT_TRUE(held.back().ok());
  }
  Auth::Admission refused = auth_->AdmitKey("192.0.2.7", kAddressLimit);
  EXPECT_FALSE(refused.ok());
  // No failure exists from which a wait could be worked out, so it is the fixed second, sent as 2.
  EXPECT_EQ(RetryAfter(refused.wait), "2");
  Response w = Login("", "main-pw");
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.headers.Get("Retry-After"), "2");
  // Destroying one Admission frees one place. The one taken in the next line is a temporary and
  // gives its place back at the end of that statement.
  held.pop_back();
  EXPECT_TRUE(auth_->AdmitKey("192.0.2.7", kAddressLimit).ok());
  held.clear();
  // A body that cannot be read still releases the attempt.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Do("POST", "/api/login", {kJSON}, "{").status, 400);
  // Eight unreadable bodies are more than the limit of five. Had they kept their places or counted
  // as failures, this sign-in would get 429.
  EXPECT_EQ(Login("", "main-pw").status, 200);
}

TEST_F(AuthTest, FailureTableIsSweptPastItsBound) {
  for (std::size_t i = 0; i < kSweepAbove; ++i) auth_->RecordFailure(std::to_string(i) + "k");
  // Exactly at the bound nothing is swept; the sweep starts with one key more.
  EXPECT_EQ(auth_->FailureKeys(), kSweepAbove);
  now_ += std::chrono::seconds(30);
  auth_->RecordFailure("fresh");  // over the bound, but every key still counts
  EXPECT_EQ(auth_->FailureKeys(), kSweepAbove + 1);
  now_ += std::chrono::seconds(30);
  auth_->RecordFailure("later");
  // The first keys are now exactly 60 s old and no longer count. "fresh" is 30 s old and stays,
  // together with "later".
  EXPECT_EQ(auth_->FailureKeys(), 2u);
}

TEST_F(AuthTest, TextHelpers) {
  // 59.4 is rounded down to 59 and one is added. A whole number gets the extra second too, as the
  // next line shows.
  EXPECT_EQ(RetryAfter(std::chrono::duration<double>(59.4)), "60");
  EXPECT_EQ(RetryAfter(std::chrono::seconds(1)), "2");
  EXPECT_EQ(PasswordTag(""), "");
  // The first 8 bytes of the well-known SHA-256 test value for "abc", written as 16 hex digits.
  EXPECT_EQ(PasswordTag("abc"), "baf8c0fe30fb3ea1");
  // The capital umlaut is folded too, so lower-casing has to go beyond ASCII, while the trimming
  // takes off blanks and the tab.
  EXPECT_EQ(UserKey("  Ärger \t"), "user:ärger");
  EXPECT_EQ(UserKey(""), "user:");
  EXPECT_EQ(BearerToken("bEaReR   qlt_1  "), "qlt_1");
  // Without a blank there is no token part, so the scheme alone is not a bearer value.
  EXPECT_EQ(BearerToken("Bearer"), std::nullopt);
  EXPECT_EQ(BearerToken("Basic qlt_1"), std::nullopt);
  Request r;
  // Blanks around the name and the value are dropped, and the first match wins over a later pair
  // in the same header and over a second header.
  r.headers.Add("Cookie", "a=1; quellane_session = first ;quellane_session=second");
  r.headers.Add("Cookie", "quellane_session=third");
  EXPECT_EQ(SessionCookie(r), "first");
  EXPECT_EQ(RecoveryHash(" ABCDE FGHJK "), RecoveryHash("abcde-fghjk"));
  auto codes = NewRecoveryCodes();
  ASSERT_TRUE(codes.ok());
  ASSERT_EQ(codes->size(), 8u);
  for (const std::string& c : *codes) {
    // The character classes leave out i, l, o, 0 and 1, which are easily mistaken for one another.
    EXPECT_TRUE(std::regex_match(c, std::regex("[a-hjkmnp-z2-9]{5}-[a-hjkmnp-z2-9]{5}"))) << c;
  }
}

// Takes one account from enabling the second factor through each kind of sign-in: without a code,
// with a fresh code, with a used one, and with a recovery code.
TEST_F(AuthTest, SecondFactorSignIn) {
  auto alice = SignIn("alice", "admin-alice");
  std::vector<std::string> codes;
  std::string secret = EnableMFA(alice, &codes);
  ASSERT_EQ(codes.size(), 8u);
  EXPECT_EQ(Body(Do("GET", "/api/mfa", {alice})),
            (json::object{{"enabled", true}, {"recovery_left", 8}}));
  // Stored: the secret, and hashes only.
  std::string file = FileText();
  // The secret is stored readable, because the server needs it to compute codes. Recovery codes
  // are only compared, so their hashes are enough.
  EXPECT_NE(file.find(secret), std::string::npos);
  EXPECT_NE(file.find(RecoveryHash(codes[0])), std::string::npos);
  EXPECT_EQ(file.find(codes[0]), std::string::npos);

  // The right password without a code asks for one and counts nothing.
  for (int i = 0; i < 10; ++i) {
    Response w = Login("alice", "admin-alice");
    ASSERT_EQ(w.status, 401);
    EXPECT_EQ(Body(w), (json::object{{"error", "enter the code from your authenticator app"},
                                     {"mfa_required", true}}));
  }
  // The code that enabled the factor was this period's: it cannot sign in.
  now_ += std::chrono::seconds(30);
  std::string code = CodeAt(secret, now_);
  // Sent as "123 456", the way authenticator apps show codes; the blank must not matter.
  Response in = Login("alice", "admin-alice", code.substr(0, 3) + " " + code.substr(3));
  EXPECT_EQ(in.status, 200) << in.body;
  // The same code within the same period: its step has been noted, so a code that was seen by
  // others cannot be used again.
  Response again = Login("alice", "admin-alice", code);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(Body(again), (json::object{{"error", "wrong code"}, {"mfa_required", true}}));
  EXPECT_EQ(Audit()[0].Target, "wrong code");

  // Recovery code in upper case with a blank for the dash: once only.
  std::string typed = codes[2];
  for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::toupper(c));
  EXPECT_EQ(Login("alice", "admin-alice", typed).status, 200);
  // One of eight is spent. The old session still reads this, as turning on the second factor left
  // the password hash, and so its tag, unchanged.
  EXPECT_EQ(Body(Do("GET", "/api/mfa", {alice}))["recovery_left"], 7);
  EXPECT_EQ(ErrorOf(Login("alice", "admin-alice", typed)), "wrong code");
  // A wrong password is answered as such, whatever the code.
  EXPECT_EQ(ErrorOf(Login("alice", "nope", CodeAt(secret, now_))), "wrong password");
}

TEST_F(AuthTest, OneTimeCodeSteps) {
  std::string secret = *totp::NewSecret();
  const auto period = std::chrono::seconds(30);
  struct Case {
    const char* name;
    std::chrono::seconds code_offset;  // the code's period relative to now
    Factor want;
  };
  // Each case on a fresh user, so no earlier acceptance interferes.
  const Case cases[] = {
      {"current", std::chrono::seconds(0), Factor::kAccepted},
      {"previous", -period, Factor::kAccepted},
      {"next", period, Factor::kAccepted},
      {"two ago", -2 * period, Factor::kWrong},
  };
  int n = 0;
  for (const Case& c : cases) {
    // These users have no account. A six-digit code is checked against the secret passed in and
    // the step table, without asking the Manager.
    std::string user = "u" + std::to_string(n++);
    EXPECT_EQ(auth_->CheckSecondFactor(user, secret, CodeAt(secret, now_ + c.code_offset)), c.want)
        << c.name;
  }
  // Blanks alone count as no code, which lets the caller ask for one instead of reporting a
  // failure.
  EXPECT_EQ(auth_->CheckSecondFactor("x", secret, "   "), Factor::kNone);
  // Five digits are no one-time code and are tried as a recovery code, which "x" does not have.
  EXPECT_EQ(auth_->CheckSecondFactor("x", secret, "12345"), Factor::kWrong);
  // After the current period's code, the previous one is older: refused.
  EXPECT_EQ(auth_->CheckSecondFactor("y", secret, CodeAt(secret, now_)), Factor::kAccepted);
  EXPECT_EQ(auth_->CheckSecondFactor("y", secret, CodeAt(secret, now_ - period)), Factor::kWrong);
  // The previous period's code counts until a later one was used.
  now_ += period;
  // In order of time both codes pass, the earlier period and then the current one. The repeat
  // fails because a step must be later than the last one accepted.
  EXPECT_EQ(auth_->CheckSecondFactor("z", secret, CodeAt(secret, now_ - period)),
            Factor::kAccepted);
  EXPECT_EQ(auth_->CheckSecondFactor("z", secret, CodeAt(secret, now_)), Factor::kAccepted);
  EXPECT_EQ(auth_->CheckSecondFactor("z", secret, CodeAt(secret, now_)), Factor::kWrong);
}

TEST_F(AuthTest, ParallelRequestsCannotBeatTheLimits) {
  std::string secret = *totp::NewSecret();
  std::string code = CodeAt(secret, now_);
  std::atomic<int> accepted{0}, admitted{0};
  // Sized beforehand, so each thread writes to its own element and the vector never moves. It also
  // keeps the admissions alive: if they ended inside the threads, freed places would let more than
  // five in.
  std::vector<Auth::Admission> held(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      if (auth_->CheckSecondFactor("Alice", secret, code) == Factor::kAccepted) ++accepted;
      held[i] = auth_->AdmitKey("192.0.2.7", kAddressLimit);
      if (held[i].ok()) ++admitted;
    });
  }
  for (auto& t : threads) t.join();
  // All 16 threads send the same valid code. Checking it and noting its step are one locked
  // action, so the other 15 find it used.
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(admitted.load(), kAddressLimit);
}

// Walks the set-up through its states: none begun, begun with a wrong code, expired, enabled, and
// turned off again.
TEST_F(AuthTest, SetupEnableAndDisable) {
  auto main = SignIn("", "main-pw");
  // Enable without a setup, and after the pending secret expired.
  EXPECT_EQ(ErrorOf(Do("POST", "/api/mfa/enable", {kJSON, main}, R"({"code":"123456"})")),
            "start the setup again: the secret has expired");
  Response setup = Do("POST", "/api/mfa/setup", {kJSON, main}, "{}");
  ASSERT_EQ(setup.status, 200);
  std::string secret(Body(setup)["secret"].as_string());
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(std::string(Body(setup)["uri"].as_string()),
            totp::URI("Tarnwick", "administrator", secret));
  Response wrong = Do("POST", "/api/mfa/enable", {kJSON, main}, R"({"code":"000000"})");
  // Once in a while "000000" is the right code for a random secret; the check is skipped then.
  if (CodeAt(secret, now_) != "000000") {
    EXPECT_EQ(ErrorOf(wrong),
              "that code is not right; check the clock of your phone and try the next one");
  }
  // Eleven minutes are past the ten a pending secret is kept. The code sent next is right for the
  // new time, so the expiry alone can refuse it.
  now_ += std::chrono::minutes(11);
  EXPECT_EQ(ErrorOf(Do("POST", "/api/mfa/enable", {kJSON, main},
                       json::serialize(json::object{{"code", CodeAt(secret, now_)}}))),
            "start the setup again: the secret has expired");
  EXPECT_EQ(Body(Do("GET", "/api/mfa", {main}))["enabled"], false);

  std::vector<std::string> codes;
  secret = EnableMFA(main, &codes);
  // A new set-up is refused while the factor is on, so an open session cannot swap the secret
  // without the password and a code.
  EXPECT_EQ(ErrorOf(Do("POST", "/api/mfa/setup", {kJSON, main}, "{}")),
            "two-factor sign-in is already on; turn it off first to set it up again");

  // Off again: password and a second factor, both right.
  Response bad = Do("POST", "/api/mfa/disable", {kJSON, main},
                    json::serialize(json::object{{"password", "nope"}, {"code", codes[0]}}));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(ErrorOf(bad), "wrong password or code");
  Response off = Do("POST", "/api/mfa/disable", {kJSON, main},
                    json::serialize(json::object{{"password", "main-pw"}, {"code", codes[1]}}));
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(Body(off), (json::object{{"enabled", false}, {"recovery_left", 0}}));
  // The password alone is enough again.
  EXPECT_EQ(Login("", "main-pw").status, 200);
  std::vector<std::string> actions;
  for (const auto& e : Audit()) actions.push_back(e.Action);
  // Index 0 is the sign-in just made, so turning the factor off stands right behind it. The failed
  // attempts to enable left no "mfa_enabled" entry, hence the single one.
  EXPECT_EQ(actions[1], "mfa_disabled");
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "mfa_enabled"), 1);
}

TEST_F(AuthTest, WrongCodesLockTheAddress) {
  auto main = SignIn("", "main-pw");
  Do("POST", "/api/mfa/setup", {kJSON, main}, "{}");
  for (int i = 0; i < 5; ++i) {
    // A wrong code leaves the secret pending, so all five tries reach the comparison and each
    // counts against the address.
    EXPECT_EQ(Do("POST", "/api/mfa/enable", {kJSON, main}, R"({"code":"abcdef"})").status, 400);
  }
  Response locked = Do("POST", "/api/mfa/enable", {kJSON, main}, R"({"code":"abcdef"})");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(ErrorOf(locked), "too many wrong passwords or codes; try again in a minute");
  // The clock stood still, so the oldest failure has its whole minute left: 60 s, sent as 61.
  EXPECT_EQ(locked.headers.Get("Retry-After"), "61");
  // Failures at one endpoint lock the others too, as they share the count of the address.
  EXPECT_EQ(Login("", "main-pw").status, 429);
}

TEST_F(AuthTest, BearerTokens) {
  auto main = SignIn("", "main-pw");
  std::map<std::string, std::string> token;  // scope -> text
  // One token of each scope. Labels are made from the scope, so the actor expected below can be
  // built from it.
  for (const char* scope : {"read", "full", "central"}) {
    Response w =
        Do("POST", "/api/tokens", {kJSON, main},
           json::serialize(json::object{{"label", std::string(scope) + " job"}, {"scope", scope}}));
    ASSERT_EQ(w.status, 200) << w.body;
    token[scope] = std::string(Body(w)["token"].as_string());
  }
  struct Case {
    std::string scope, method, target;
    int status;
    std::string error;
  };
  const std::string admin_only =
      "this endpoint needs the signed-in administrator, not an API token";
  // Six of these cases end in 403, more than the limit of five failures. The later ones can pass
  // only because a refusal of scope counts nothing.
  const Case cases[] = {
      {"read", "GET", "/api/config", 200, ""},
      {"read", "POST", "/api/start", 403, "this API token is read-only"},
      {"read", "GET", "/api/tokens", 403, admin_only},
      {"read", "GET", "/api/central/config", 403,
       "only an API token of the central scope may fetch the shared settings"},
      {"full", "PUT", "/api/config", 200, ""},
      {"full", "POST", "/api/start", 200, ""},
      {"full", "GET", "/api/me", 403, admin_only},
      {"full", "POST", "/api/logout", 403, admin_only},
      {"central", "GET", "/api/central/config", 200, ""},
      {"central", "GET", "/api/status", 403, "this API token can only fetch the shared settings"},
  };
  for (const Case& c : cases) {
    // No Content-Type: the body rule does not apply to token requests.
    Response w = Do(c.method, c.target, {{"Authorization", "bearer  " + token[c.scope] + " "}},
                    c.method == "GET" ? "" : "{}");
    EXPECT_EQ(w.status, c.status) << c.scope << " " << c.method << " " << c.target << w.body;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(w), c.error) << c.target;
    }
    if (c.status == 200) {
      EXPECT_EQ(Body(w)["actor"], json::value("token:" + c.scope + " job"));
    }
  }
  // Refusals of scope did not count: five wrong tokens do, and then even a
  // good token and a sign-in from that address are refused.
  Response basic = Do("GET", "/api/status", {{"Authorization", "Basic " + token["full"]}});
  EXPECT_EQ(basic.status, 401);
  EXPECT_EQ(ErrorOf(basic), "invalid API token");
  EXPECT_EQ(basic.headers.Get("WWW-Authenticate"), "Bearer realm=\"tarnwick\"");
  for (int i = 0; i < 4; ++i) {
    // The cookie of a valid session is sent along and does not help: once a request carries a
    // token, the token decides.
    EXPECT_EQ(Do("GET", "/api/status", {{"Authorization", "Bearer qlt_wrong"}, main}).status, 401);
  }
  EXPECT_EQ(Do("GET", "/api/config", {{"Authorization", "Bearer " + token["full"]}}).status, 429);
  EXPECT_EQ(Login("", "main-pw").status, 429);
  // The same token works from another address, so the lock belongs to the address and not to the
  // token.
  EXPECT_EQ(
      Do("GET", "/api/config", {{"Authorization", "Bearer " + token["full"]}}, "", "192.0.2.99:1")
          .status,
      200);

  // Revoked: refused from then on; a second revoke finds nothing.
  Response list = Do("GET", "/api/tokens", {main});
  EXPECT_EQ(Body(list)["max"], 20);
  json::object first = Body(list)["tokens"].as_array()[0].as_object();
  ASSERT_EQ(first["label"], "read job");
  std::string id(first["id"].as_string());
  for (const auto& [scope, text] : token) {
    // The list may show neither a token nor its stored hash; the token itself was shown once, when
    // it was made.
    EXPECT_EQ(list.body.find(core::HashToken(text)), std::string::npos);
    EXPECT_EQ(list.body.find(text), std::string::npos);
  }
  EXPECT_EQ(Do("DELETE", "/api/tokens/" + id, {kJSON, main}).status, 200);
  // Comes from the other address, because the usual one is still locked and would get 429 whatever
  // the token.
  EXPECT_EQ(
      Do("GET", "/api/config", {{"Authorization", "Bearer " + token["read"]}}, "", "192.0.2.99:1")
          .status,
      401);
  Response again = Do("DELETE", "/api/tokens/" + id, {kJSON, main});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(ErrorOf(again), "no such token");
  EXPECT_EQ(Audit()[0].Action, "api_token_revoked");
  EXPECT_EQ(Audit()[0].Target, id);

  // Twenty at most; the refusal names the limit and stores nothing.
  auto make = [&](int i) {
    return Do("POST", "/api/tokens", {kJSON, main},
              json::serialize(json::object{{"label", "t" + std::to_string(i)}, {"scope", "read"}}));
  };
  // Two of the three tokens are left after the revocation, and 18 more make twenty.
  for (int i = 0; i < 18; ++i) ASSERT_EQ(make(i).status, 200) << i;
  Response over = make(18);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(ErrorOf(over), "api_tokens: at most 20 are allowed");
  EXPECT_EQ(mgr_->ListTokens().size(), 20u);
  // The list is full, yet the answer is about the blank label: the label is checked before the
  // limit.
  EXPECT_EQ(ErrorOf(Do("POST", "/api/tokens", {kJSON, main}, R"({"label":" ","scope":"read"})")),
            "give the token a label");
}

}  // namespace
}  // namespace varuzozor::admin
