// Configuration changes: the view without secrets and its tag, the merge of a
// change with the stored configuration, and ApplyIf, which saves and commits
// a change and then puts it into effect.
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "audit/diff.h"
#include "base/work_pool.h"
#include "base/digest.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/password.h"
#include "base/random.h"
#include "core/manager.h"

namespace varuzozor::core {

namespace {

// Copies one centrally managed section from `from` into `to`.
void CopySection(std::string_view name, const config::Config& from, config::Config& to) {
  if (name == "users") to.users = from.users;
  if (name == "security") to.security = from.security;
  if (name == "log") to.log = from.log;
  if (name == "hooks") to.hooks = from.hooks;
  if (name == "commands") to.commands = from.commands;
  if (name == "email") to.email = from.email;
  if (name == "ldap") to.ldap = from.ldap;
}

// The view of `stored` for the audit of one change: each secret is a mark
// that differs when the secret does, keyed by `key` so that a mark means
// nothing outside this change, and each webhook address is in `url_form`.
// Only the differences leave the Manager, and they show every secret as
// "(hidden)".
config::Config MarkedView(const config::Config& stored, std::string_view key,
                          const std::function<std::string(std::string_view)>& url_form) {
  auto mark = [&](const std::string& secret) {
    if (secret.empty()) return std::string();
    return base::Sha256Hex(std::string(key) + secret).substr(0, 16);
  };
  config::Config v = ViewOf(stored);
  for (std::size_t i = 0; i < v.hooks.size(); ++i) {
    v.hooks[i].secret = mark(stored.hooks[i].secret);
    v.hooks[i].url = url_form(stored.hooks[i].url);
  }
  for (std::size_t i = 0; i < v.users.size(); ++i) {
    v.users[i].password = mark(stored.users[i].password);
    v.users[i].password_hash = mark(stored.users[i].password_hash);
  }
  if (v.central) v.central->token = mark(stored.central->token);
  if (v.ldap) v.ldap->bind_password = mark(stored.ldap->bind_password);
  if (v.cluster && v.cluster->etcd) {
    v.cluster->etcd->password = mark(stored.cluster->etcd->password);
  }
  if (v.email) v.email->password = mark(stored.email->password);
  return v;
}

// A random key for the marks of one change.
std::string MarkKey() {
  unsigned char raw[16] = {};
  (void)base::RandomBytes(raw, sizeof raw);  // without it the marks are still never shown
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace

base::Result<std::vector<std::string>> HashSentPasswords(const config::Config& next) {
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < next.users.size(); ++i) {
    if (!next.users[i].password.empty()) todo.push_back(i);
  }
  if (todo.size() > kMaxPasswordsPerChange) {
    return base::Error("users: at most " + std::to_string(kMaxPasswordsPerChange) +
                       " passwords can be set in one change");
  }
  std::vector<std::string> hashes(next.users.size());
  std::vector<base::Status> errors(next.users.size());
  std::atomic<std::size_t> taken{0};
  auto work = [&] {
    for (std::size_t k; (k = taken.fetch_add(1)) < todo.size();) {
      std::size_t i = todo[k];
      auto h = base::BcryptHash(next.users[i].password);
      if (h.ok()) {
        hashes[i] = std::move(h).value();
      } else {
        errors[i] = h.status();
      }
    }
  };
  // Half the cores at most, so that the file servers keep the rest.
  std::size_t threads = std::clamp<std::size_t>(base::UsableCores() / 2, 1, 4);
  threads = std::min(threads, todo.size());
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer helpers; this thread does the rest
      }
    }
    work();
  }
  for (std::size_t i : todo) {
    if (!errors[i].ok()) return base::Wrap(errors[i], "users[" + std::to_string(i) + "]");
  }
  return hashes;
}

base::Status InvalidConfig(const base::Status& reason) {
  return base::Error(kErrInvalidConfig,
                     std::string(kErrInvalidConfig.message()) + ": " + reason.message());
}

config::Config ViewOf(const config::Config& stored) {
  config::Config v = stored;
  v.admin.reset();
  v.data_dir.clear();
  v.tokens.clear();
  v.dir.clear();
  v.security = stored.SecurityOrDefault();
  v.log = stored.LogOrDefault();
  for (config::HookConfig& h : v.hooks) {
    h.has_secret = !h.secret.empty();
    h.secret.clear();
    h.secret_of.clear();
  }
  if (v.central) {
    v.central->has_token = !v.central->token.empty();
    v.central->token.clear();
  }
  if (v.ldap) {
    v.ldap->has_bind_password = !v.ldap->bind_password.empty();
    v.ldap->bind_password.clear();
  }
  if (v.email) {
    v.email->has_password = !v.email->password.empty();
    v.email->password.clear();
  }
  if (v.cluster && v.cluster->etcd) {
    v.cluster->etcd->has_password = !v.cluster->etcd->password.empty();
    v.cluster->etcd->password.clear();
  }
  for (config::UserConfig& u : v.users) {
    u.password.clear();
    u.password_hash.clear();
  }
  return v;
}

std::string ConfigTag(const config::Config& view) {
  base::Sha256Digest d = base::Sha256(config::Encode(view));
  std::string tag = "\"";
  tag.append(base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 12)));
  tag.push_back('"');
  return tag;
}

std::function<base::Status(const config::Config&)> TagCheck(std::string tag) {
  return [tag = std::move(tag)](const config::Config& view) -> base::Status {
    if (!tag.empty() && tag != ConfigTag(view)) return base::Error(kErrSettingsChanged);
    return {};
  };
}

base::Result<config::Config> Merge(const config::Config& s, const config::Config& n, Sent sent,
                                   const std::vector<std::string>& hashed) {
  config::Config m = n;
  // What the API can't change.
  m.admin = s.admin;
  m.data_dir = s.data_dir;
  m.tokens = s.tokens;
  m.dir = s.dir;
  // Sections the change left out keep their stored values.
  if (!n.security) m.security = s.security;
  if (!n.log) m.log = s.log;
  if (!sent.hooks) m.hooks = s.hooks;
  if (!sent.commands) m.commands = s.commands;
  if (!n.ldap) m.ldap = s.ldap;
  if (!n.cluster) m.cluster = s.cluster;
  if (!n.central) m.central = s.central;
  if (!n.email) m.email = s.email;

  // A secret the client could not see is kept only while what it unlocks
  // stays the same, so that it is never sent to a new server.
  if (n.ldap) {
    config::LDAPConfig& l = *m.ldap;
    if (l.bind_password.empty() && l.has_bind_password && s.ldap && s.ldap->url == l.url &&
        s.ldap->bind_dn == l.bind_dn) {
      l.bind_password = s.ldap->bind_password;
    }
  }
  if (n.central) {
    config::CentralConfig& c = *m.central;
    if (c.token.empty() && c.has_token && s.central && s.central->url == c.url) {
      c.token = s.central->token;
    }
  }
  if (n.email) {
    config::EmailConfig& e = *m.email;
    if (e.password.empty() && e.has_password && s.email && s.email->host == e.host &&
        s.email->username == e.username) {
      e.password = s.email->password;
    }
  }
  if (n.cluster && m.cluster->etcd) {
    config::EtcdConfig& e = *m.cluster->etcd;
    const config::EtcdConfig* was = s.cluster && s.cluster->etcd ? &*s.cluster->etcd : nullptr;
    if (e.password.empty() && e.has_password && was && was->endpoints == e.endpoints &&
        was->username == e.username) {
      e.password = was->password;
    }
  }
  if (m.cluster && m.cluster->etcd) m.cluster->etcd->has_password = false;
  if (m.ldap) m.ldap->has_bind_password = false;
  if (m.central) m.central->has_token = false;
  if (m.email) m.email->has_password = false;

  // A hook's secret follows it across an edit of its address (secret_of),
  // but is never handed to two hooks nor taken from a hook that still exists.
  std::unordered_map<std::string, const std::string*> stored_secret;
  for (const config::HookConfig& h : s.hooks) stored_secret.emplace(h.url, &h.secret);
  std::unordered_set<std::string> urls;
  for (const config::HookConfig& h : m.hooks) urls.insert(h.url);
  std::unordered_set<std::string> claimed;
  for (config::HookConfig& h : m.hooks) {
    if (h.secret.empty() && h.has_secret) {
      std::string lookup = h.url;
      if (!h.secret_of.empty() && !urls.contains(h.secret_of) && !claimed.contains(h.secret_of)) {
        lookup = h.secret_of;
        claimed.insert(h.secret_of);
      }
      auto it = stored_secret.find(lookup);
      h.secret = it == stored_secret.end() ? std::string() : *it->second;
    }
  }
  for (config::HookConfig& h : m.hooks) {
    h.has_secret = false;
    h.secret_of.clear();
  }

  // No account loses its password through the API, and no plain password
  // and no hash sent by the client is stored.
  std::unordered_map<std::string, const config::UserConfig*> stored_user;
  for (const config::UserConfig& u : s.users) stored_user.emplace(u.username, &u);
  for (std::size_t i = 0; i < m.users.size(); ++i) {
    config::UserConfig& u = m.users[i];
    std::string plain = std::move(u.password);
    u.password.clear();
    u.password_hash.clear();
    auto hash = [&](std::string_view pw) -> base::Status {
      auto h = base::BcryptHash(pw);
      if (!h.ok()) return base::Wrap(h.status(), "users[" + std::to_string(i) + "]");
      u.password_hash = std::move(h).value();
      return {};
    };
    if (!plain.empty()) {
      if (i < hashed.size() && !hashed[i].empty()) {
        u.password_hash = hashed[i];
      } else {
        VZ_RETURN_IF_ERROR(hash(plain));
      }
    } else if (auto it = stored_user.find(u.username); it != stored_user.end()) {
      const config::UserConfig& old = *it->second;
      if (!old.password_hash.empty()) {
        u.password_hash = old.password_hash;
      } else if (!old.password.empty()) {
        VZ_RETURN_IF_ERROR(hash(old.password));
      } else if (u.public_keys.empty()) {
        return base::Error("account " + base::Quote(u.username) +
                           " needs a password or a public key");
      }
    } else if (u.public_keys.empty()) {
      return base::Error("account " + base::Quote(u.username) +
                         " is new and needs a password or a public key");
    }
  }
  return m;
}

base::Status HashPlain(config::Config& cfg) {
  for (std::size_t i = 0; i < cfg.users.size(); ++i) {
    config::UserConfig& u = cfg.users[i];
    if (u.password.empty() || !u.password_hash.empty()) continue;
    auto h = base::BcryptHash(u.password);
    if (!h.ok()) return base::Wrap(h.status(), "users[" + std::to_string(i) + "]");
    u.password_hash = std::move(h).value();
    u.password.clear();
  }
  return {};
}

// The accounts apart from their bandwidth limits, which reach running
// connections in place.
static bool SameAccounts(std::vector<config::UserConfig> a, std::vector<config::UserConfig> b) {
  for (auto* list : {&a, &b}) {
    for (config::UserConfig& u : *list) u.upload_limit_kib_s = u.download_limit_kib_s = 0;
  }
  return a == b;
}

bool SameForServers(const config::Config& a, const config::Config& b) {
  if (a.root != b.root || a.servers != b.servers || !SameAccounts(a.users, b.users)) return false;
  // Everything else except the sections that reach the running servers only
  // through objects reconfigured in place (guard, deliverers, event log) or
  // not at all (administration page, tokens, central pulling). A field added
  // to Config later counts as one the servers use until it is listed here.
  auto rest = [](config::Config c) {
    c.users.clear();
    c.servers.clear();
    c.admin.reset();
    c.tokens.clear();
    c.security.reset();
    c.log.reset();
    c.hooks.clear();
    c.commands.clear();
    c.email.reset();
    c.central.reset();
    return c;
  };
  return rest(a) == rest(b);
}

config::Config Manager::View() const { return ViewOf(Snapshot()->cfg); }

base::Result<std::string> Manager::DataPath() const { return Snapshot()->cfg.DataPath(); }

base::Status Manager::ApplyIf(config::Config next, const ApplyOptions& options,
                              ApplyReport* report) {
  // bcrypt is slow, so the passwords sent are hashed before any lock is
  // taken; the caller's check (its tag) still runs, serialized with every
  // other writer, against the configuration the change replaces.
  auto hashed = HashSentPasswords(next);
  if (!hashed.ok()) return InvalidConfig(hashed.status());
  ApplyReport r;
  Notes notes;
  base::Status result;
  {
    base::MutexLock w(write_mu_);
    result = ApplyLocked(std::move(next), options, *hashed, &r, notes);
  }
  // The running side follows without write_mu_: the next change may be
  // checked and saved meanwhile, and readers never waited for either.
  ApplyReport effect = Effect(notes);
  if (!result.ok()) return result;
  r.restarted = effect.restarted;
  r.start_error = std::move(effect.start_error);
  if (report) *report = std::move(r);
  return {};
}

base::Status Manager::ApplyLocked(config::Config next, const ApplyOptions& options,
                                  const std::vector<std::string>& hashed, ApplyReport* report,
                                  Notes& notes) {
  // Catch up with the file, so that the check below sees a hand edit and a
  // change read before it can't silently undo it.
  CatchUp(notes);
  const config::Config& cur = Current().cfg;
  if (options.check) VZ_RETURN_IF_ERROR(options.check(ViewOf(cur)));
  auto merged = Merge(cur, next, options.sent, hashed);
  if (!merged.ok()) return InvalidConfig(merged.status());
  config::Config m = std::move(merged).value();
  if (base::Status s = m.Validate(); !s.ok()) return InvalidConfig(s);
  const config::Config& run = Current().run;
  if (run.central && !run.central->disabled) {
    for (const std::string& name : run.central->SectionsOrDefault()) CopySection(name, cur, m);
  }
  VZ_RETURN_IF_ERROR(SaveLocked(m));
  if (options.audit_url) {
    // Both sides are in hand: the differences need no second read.
    const std::string key = MarkKey();
    report->changes =
        audit::Diff(MarkedView(cur, key, options.audit_url), MarkedView(m, key, options.audit_url));
  }
  report->view = ViewOf(m);
  report->tag = ConfigTag(report->view);
  Commit(std::move(m));
  notes.push_back({"config_saved", "", ""});
  return {};
}

}  // namespace varuzozor::core
