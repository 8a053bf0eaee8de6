// The file-server sign-in door.
//
// Owns: the one decision, for every file protocol, whether a client that
// offers a name with a password or a public key is signed in, and the
// assembly of the signed-in account's confined file system. In order: the
// guard's block check (before any store lookup), the account store (and
// through it the directory), the class of a failure and whether it counts
// toward a block (only a wrong name or password does), whether the account
// is disabled or expired, the "login_failed",
// "home_unavailable" and "login" records, the home folder, and the FS with
// the account's rights, the upload limit, the storage quota, the bandwidth
// flow and the session as meter. A protocol maps the Outcome to its own reply
// and serves the FS it is handed; it decides nothing about accounts, rights or
// limits itself, and a new protocol is one more caller of this door.
//
// Protocols whose handshake checks credentials before the client can be
// served (SSH) call Password or Key during the handshake and Enter once it is
// over; the others call SignIn, which is both, or SignInAsync, which runs it
// on the door's own pool of password checks (see checker.h) for protocols
// that serve many clients from few threads.
//
// Uses: base, config, auth, guard, vfs, rate, session. Thread safety: a Door
// is built once per server set and then only read; any number of sign-ins
// may run at once on any threads (each password costs one bcrypt comparison
// on the caller's thread, or on a thread of the pool for SignInAsync).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/accounts.h"
#include "auth/auth.h"
#include "base/log.h"
#include "base/mutex.h"
#include "guard/guard.h"
#include "rate/rate.h"
#include "session/session.h"
#include "config/config.h"
#include "signin/checker.h"
#include "signin/storage.h"
#include "vfs/vfs.h"

struct ssh_key_struct;  // libssh's key

namespace varuzozor::signin {

// How a sign-in ended.
enum class Outcome {
  kSignedIn,
  // The address is blocked after wrong passwords; nothing was looked up.
  kBlocked,
  // A wrong name or password; counted toward a block.
  kInvalid,
  // A directory person in none of the configured groups; not counted.
  kNotPermitted,
  // The directory could not answer; not counted.
  kDirectoryUnavailable,
  // A public key that is not one of the account's; neither logged nor counted.
  kKeyRefused,
  // The credentials passed but the home folder could not be opened.
  kHomeUnavailable,
  // The credentials passed but the account is disabled, or its expiry time
  // has come; logged, not counted (the client knew the password).
  kDisabled,
  kExpired,
};

// "signed_in", "blocked", ... for test names and messages.
std::string_view OutcomeName(Outcome o);

enum class Method { kPassword, kKey };

// How a protocol's records show a client once it is signed in. Each protocol
// keeps the form its records have always had.
struct Records {
  // `user` is the name as the client sent it rather than the account's name
  // (they differ for a directory account typed in capitals).
  bool user_as_typed = false;
  // "login" carries `method` ("password" or "key").
  bool login_method = true;
};

// One sign-in attempt as the protocol saw it.
struct Attempt {
  base::Logger log;                       // the protocol's logger, with proto and remote
  std::optional<guard::Address> address;  // the client's address; none when unknown
  std::string name;                       // the name the client sent
  Records records;
};

// What a credential check found.
struct Checked {
  Outcome outcome = Outcome::kInvalid;
  Method method = Method::kPassword;
  std::optional<auth::User> account;  // set when the credentials passed
  bool ok() const { return outcome == Outcome::kSignedIn; }
};

// A signed-in client, or why it is not one.
struct SignedIn {
  Outcome outcome = Outcome::kInvalid;
  std::shared_ptr<vfs::FS> fs;  // the account's file system; null unless signed in
  // The logger that names the client (with `user`) once its credentials
  // passed; the protocol logs its later connection events through it.
  base::Logger log;
  std::string account;  // the account's name; "" unless the credentials passed
  bool ok() const { return outcome == Outcome::kSignedIn; }
};

class Door {
 public:
  struct Options {
    std::string root;                          // the root folder of every home
    // The accounts (and the directory), replaced in place when they change.
    std::shared_ptr<const auth::Accounts> users;
    guard::Guard* guard = nullptr;             // blocks after wrong passwords; may be null
    rate::Limits* limits = nullptr;            // bandwidth limits; may be null
    Storage* storage = nullptr;                // upload limit and quotas; may be null
    // Threads for SignInAsync; 0: CheckThreadsForMachine(). They start with
    // the first SignInAsync.
    int check_threads = 0;
    // The check of uploads before they are published (atomic mode only).
    std::optional<config::ScanConfig> scan;
    std::string data_dir;  // holds "quarantine" for refused uploads
  };

  // Removes what uploads of an earlier process (one that crashed) left in
  // the root's partial folder.
  explicit Door(Options opts);
  ~Door();  // Stop
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // Checks a name and password: kBlocked (logged), else the store's answer,
  // and for an account whose password passed kDisabled or kExpired when it
  // is so; each failure is logged as "login_failed", and only kInvalid is
  // counted toward a block.
  Checked Password(const Attempt& a, std::string_view password) const;
  // Checks a public key offered for a name: kBlocked or kKeyRefused, neither
  // logged nor counted, kDisabled or kExpired (logged, not counted), or the
  // account whose key it is.
  Checked Key(const Attempt& a, ssh_key_struct* key) const;
  // Opens the home of an account whose credentials passed and builds its FS
  // with the session (may be null) as meter; names the session after the
  // account and logs "login". A home that can't be opened is logged as
  // "home_unavailable". A failed check returns its own outcome, unlogged.
  SignedIn Enter(const Attempt& a, const Checked& checked,
                 std::shared_ptr<session::Session> session) const;
  // Password, then Enter.
  SignedIn SignIn(const Attempt& a, std::string_view password,
                  std::shared_ptr<session::Session> session) const;
  // The configured account of this name as the store knows it now (for a
  // protocol that serves an account's files on its behalf, such as a link
  // it handed out); none when there is no such account.
  std::optional<auth::User> Lookup(std::string_view name) const {
    return opts_.users->Lookup(name);
  }
  // SignIn on the door's pool of password checks. `done` is called once,
  // from a thread of the pool (or of this call or of Stop), with the answer,
  // or with none when the check was dropped without a comparison: `gone`
  // (may be empty) said before its turn that the client has left, too many
  // checks were waiting, or the door was stopped.
  void SignInAsync(Attempt a, std::string password, std::shared_ptr<session::Session> session,
                   std::function<bool()> gone,
                   std::function<void(std::optional<SignedIn>)> done) const;
  // Drops the queued checks of SignInAsync and waits for the running ones;
  // later calls get no answer. The synchronous methods go on working.
  void Stop() const { checker_->Stop(); }

  // Takes a new scan section for the sign-ins after it; file systems
  // already handed out keep the checker they were given.
  void SetScan(const std::optional<config::ScanConfig>& scan) const VZ_EXCLUDES(scan_mu_);

 private:
  bool Blocked(const Attempt& a) const;
  // The scanner new file systems get; null without a scan section.
  std::shared_ptr<vfs::Checker> UploadChecker() const VZ_EXCLUDES(scan_mu_);
  // kDisabled or kExpired (logged) for an account that may not sign in now;
  // kSignedIn otherwise.
  Outcome Usable(const base::Logger& attempt, const auth::User& account) const;

  const Options opts_;
  mutable base::Mutex scan_mu_;
  // From the scan section; null without one.
  mutable std::shared_ptr<vfs::Checker> upload_checker_ VZ_GUARDED_BY(scan_mu_);
  // Last, so that it stops before what its checks use goes away.
  const std::unique_ptr<Checker> checker_;
};

}  // namespace varuzozor::signin
