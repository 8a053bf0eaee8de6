/*
 * Turns a name and its credential into an outcome and, on success, into a file system ready to
 * serve. Control runs in two halves: Password or Key fills a Checked, which carries an account
 * only with kSignedIn, and Enter takes that Checked and builds the rest. SignIn joins the halves
 * on the caller's thread, and SignInAsync wraps SignIn in a job for the pool. The scanner for new
 * file systems is swapped under scan_mu_, so a sign-in under way gets either the old one or the
 * new one.
 */
#include "signin/signin.h"

#include "scan/scan.h"

namespace varuzozor::signin {

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kSignedIn:
      return "signed_in";
    case Outcome::kBlocked:
      return "blocked";
    case Outcome::kInvalid:
      return "invalid";
    case Outcome::kNotPermitted:
      return "not_permitted";
    case Outcome::kDirectoryUnavailable:
      return "directory_unavailable";
    case Outcome::kKeyRefused:
      return "key_refused";
    case Outcome::kHomeUnavailable:
      return "home_unavailable";
    case Outcome::kDisabled:
      return "disabled";
    case Outcome::kExpired:
      return "expired";
  }
  return "unknown";
}

// The pool is built from opts_, not from the moved-out parameter; this holds because opts_ is
// declared before checker_ and so initialised first.
Door::Door(Options opts)
    : opts_(std::move(opts)),
      checker_(std::make_unique<Checker>(Checker::Options{.threads = opts_.check_threads})) {
  // Uploads of this process hold their files locked and are spared; the
  // partial folder is missing where atomic uploads were never used.
  (void)vfs::ClearPartial(opts_.root);
  SetScan(opts_.scan);
}

// Jobs capture the bare `this`, so the running ones must end, and the queued ones give their empty
// answers, while the members are still alive.
Door::~Door() { checker_->Stop(); }

void Door::SetScan(const std::optional<config::ScanConfig>& scan) const {
  std::shared_ptr<vfs::Checker> next;
  if (scan) next = std::make_shared<scan::Scanner>(*scan, opts_.data_dir + "/quarantine");
  // Declared outside the locked block so that the old scanner's reference is released after the
  // unlock; sign-ins calling UploadChecker then don't wait if this was the last one and the
  // scanner has to end.
  std::shared_ptr<vfs::Checker> old;
  {
    base::MutexLock l(scan_mu_);
    old = std::exchange(upload_checker_, std::move(next));
  }
  // The old pool ends (after its last scan) once no file system holds it.
}

std::shared_ptr<vfs::Checker> Door::UploadChecker() const {
  base::MutexLock l(scan_mu_);
  return upload_checker_;
}

bool Door::Blocked(const Attempt& a) const {
  return opts_.guard != nullptr && a.address && opts_.guard->Blocked(*a.address);
}

// Called only after the credentials matched, so a wrong password on a disabled account still ends
// as kInvalid. An account both disabled and expired gives kDisabled, the first test.
Outcome Door::Usable(const base::Logger& attempt, const auth::User& account) const {
  if (account.Disabled) {
    attempt.Warn("login_failed", {{"reason", "the account is disabled"}});
    return Outcome::kDisabled;
  }
  if (account.Expires) {
    if (base::SysTime(std::chrono::system_clock::now()) >= *account.Expires) {
      attempt.Warn("login_failed", {{"reason", "the account has expired"}});
      return Outcome::kExpired;
    }
  }
  return Outcome::kSignedIn;
}

Checked Door::Password(const Attempt& a, std::string_view password) const {
  base::Logger attempt = a.log.With({{"user", a.name}});
  if (Blocked(a)) {
    attempt.Warn("login_failed", {{"reason", "address is blocked"}});
    return {Outcome::kBlocked, Method::kPassword, std::nullopt};
  }
  auto u = opts_.users->Login(a.name, password);
  if (u.ok()) {
    if (Outcome o = Usable(attempt, *u); o != Outcome::kSignedIn) {
      return {o, Method::kPassword, std::nullopt};
    }
    return {Outcome::kSignedIn, Method::kPassword, std::move(*u)};
  }
  // The two named errors return before the guard is told, so an outage of the directory can't
  // block an address. Any other error from the store falls through to kInvalid and counts.
  if (base::Is(u.status(), auth::kErrDirectoryUnavailable)) {
    attempt.Error("login_failed", {{"reason", "the directory is not available"}});
    return {Outcome::kDirectoryUnavailable, Method::kPassword, std::nullopt};
  }
  if (base::Is(u.status(), auth::kErrNotPermitted)) {
    attempt.Warn("login_failed", {{"reason", "not permitted"}});
    return {Outcome::kNotPermitted, Method::kPassword, std::nullopt};
  }
  attempt.Warn("login_failed");
  if (opts_.guard != nullptr && a.address) opts_.guard->LoginFailed(*a.address);
  return {Outcome::kInvalid, Method::kPassword, std::nullopt};
}

Checked Door::Key(const Attempt& a, ssh_key_struct* key) const {
  // A refused key is neither logged nor counted toward a block: clients
  // offer every key they have, and all but one are refused as a matter of course.
  if (Blocked(a)) return {Outcome::kBlocked, Method::kKey, std::nullopt};
  auto u = opts_.users->AuthenticateKey(a.name, key);
  if (!u) return {Outcome::kKeyRefused, Method::kKey, std::nullopt};
  if (Outcome o = Usable(a.log.With({{"user", a.name}}), *u); o != Outcome::kSignedIn) {
    return {o, Method::kKey, std::nullopt};
  }
  return {Outcome::kSignedIn, Method::kKey, std::move(*u)};
}

SignedIn Door::Enter(const Attempt& a, const Checked& checked,
                     std::shared_ptr<session::Session> session) const {
  // A Checked that claims kSignedIn without an account becomes kInvalid, so the dereference below
  // has a value to work on.
  if (!checked.ok() || !checked.account) {
    return {checked.ok() ? Outcome::kInvalid : checked.outcome, nullptr, a.log, ""};
  }
  const auth::User& account = *checked.account;
  SignedIn out;
  out.account = account.Name;
  out.log = a.log.With({{"user", a.records.user_as_typed ? a.name : account.Name}});
  // A door without storage uploads directly, and then no scanner is attached below, whatever
  // SetScan was given.
  const vfs::UploadMode mode =
      opts_.storage != nullptr ? opts_.storage->UploadMode() : vfs::UploadMode::kDirect;
  auto home = vfs::OpenHome(opts_.root, account.Home, mode);
  if (!home.ok()) {
    out.log.Error("home_unavailable", {{"error", home.status().message()}});
    out.outcome = Outcome::kHomeUnavailable;
    return out;
  }
  auto fs = vfs::New(std::move(*home), account.Perms, out.log);
  if (opts_.storage != nullptr) {
    fs->SetMaxFileSize(opts_.storage->MaxUpload());
    opts_.storage->ApplyQuota(*fs, opts_.root, account.Home, account.Quota, account.Name);
  }
  if (opts_.limits != nullptr) fs->SetFlow(opts_.limits->Open(account.Name));
  if (mode == vfs::UploadMode::kAtomic) {
    if (auto checker = UploadChecker()) fs->SetChecker(std::move(checker));
  }
  if (session) {
    fs->SetMeter(session);
    session->SetUser(account.Name);
  }
  if (a.records.login_method) {
    out.log.Info("login", {{"method", checked.method == Method::kKey ? "key" : "password"}});
  } else {
    out.log.Info("login");
  }
  out.fs = std::move(fs);
  out.outcome = Outcome::kSignedIn;
  return out;
}

SignedIn Door::SignIn(const Attempt& a, std::string_view password,
                      std::shared_ptr<session::Session> session) const {
  return Enter(a, Password(a, password), std::move(session));
}

void Door::SignInAsync(Attempt a, std::string password, std::shared_ptr<session::Session> session,
                       std::function<bool()> gone,
                       std::function<void(std::optional<SignedIn>)> done) const {
  // One record owns the attempt; whichever of run and drop is called hands
  // the answer on.
  struct Pending {
    Attempt attempt;
    std::string password;
    std::shared_ptr<session::Session> session;
    std::function<void(std::optional<SignedIn>)> done;
  };
  // std::function needs copyable callables and both callbacks need the same record, so it is
  // shared and not moved into one of them.
  auto p = std::make_shared<Pending>(
      Pending{std::move(a), std::move(password), std::move(session), std::move(done)});
  // Post may call drop before it returns, so `done` can run inside this very call; a caller must
  // not hold a lock that `done` takes.
  checker_->Post({.gone = std::move(gone),
                  .run =
                      [this, p] {
                        // The session can be moved out of the shared record because run is called
                        // at most once.
                        SignedIn in = SignIn(p->attempt, p->password, std::move(p->session));
                        p->done(std::move(in));
                      },
                  .drop = [p] { p->done(std::nullopt); }});
}

}  // namespace varuzozor::signin
