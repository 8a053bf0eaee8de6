// Administrator accounts: the main administrator and the named ones in the
// admin section of the configuration file. Every change is written to the
// file at once through SaveAdmin and committed; the running servers are not
// touched. Lookups read the published snapshot.
#include "base/encoding.h"
#include "base/password.h"
#include "core/manager.h"

namespace varuzozor::core {

namespace {

config::AdminUser* FindAdmin(config::AdminConfig& a, std::string_view name) {
  for (config::AdminUser& u : a.users) {
    if (SameAdminName(u.username, name)) return &u;
  }
  return nullptr;
}

}  // namespace

bool SameAdminName(std::string_view a, std::string_view b) {
  return base::FoldCase(a) == base::FoldCase(b);
}

boost::json::object ToJson(const AdminInfo& info) {
  boost::json::object o;
  o["username"] = info.Username;
  o["role"] = info.Role;
  o["mfa"] = info.MFA;
  return o;
}

base::Status Manager::SaveAdmin(const std::function<base::Status(config::AdminConfig&)>& step,
                               Notes& notes) {
  CatchUp(notes);
  if (!Current().cfg.admin) return base::Error(kErrNoAdminSignIn);
  config::Config copy = Current().cfg;
  VZ_RETURN_IF_ERROR(step(*copy.admin));
  if (base::Status s = copy.Validate(); !s.ok()) return InvalidConfig(s);
  VZ_RETURN_IF_ERROR(SaveLocked(copy));
  // The running side has nothing to do: the administration page reads the
  // accounts through these operations on every request.
  Commit(std::move(copy));
  return {};
}

base::Status Manager::ChangeAdmin(const std::function<base::Status(config::AdminConfig&)>& step) {
  Notes notes;
  base::Status s;
  {
    base::MutexLock w(write_mu_);
    s = SaveAdmin(step, notes);
  }
  (void)Effect(notes);  // a hand edit the file check took in
  return s;
}

std::optional<AdminLookup> Manager::LookupAdmin(std::string_view name) {
  CheckFile();
  const std::shared_ptr<const Model> m = Snapshot();
  if (!m->cfg.admin) return std::nullopt;
  const config::AdminConfig& a = *m->cfg.admin;
  if (name.empty()) {
    return AdminLookup{"", "administrator", a.password_hash, a.totp_secret,
                       static_cast<int>(a.recovery_codes.size())};
  }
  for (const config::AdminUser& u : a.users) {
    if (!SameAdminName(u.username, name)) continue;
    return AdminLookup{u.username, u.role, u.password_hash, u.totp_secret,
                       static_cast<int>(u.recovery_codes.size())};
  }
  return std::nullopt;
}

bool Manager::HasAdminUsers() const {
  const std::shared_ptr<const Model> m = Snapshot();
  return m->cfg.admin && !m->cfg.admin->users.empty();
}

std::vector<AdminInfo> Manager::AdminUsers() const {
  const std::shared_ptr<const Model> m = Snapshot();
  std::vector<AdminInfo> out;
  if (!m->cfg.admin) return out;
  for (const config::AdminUser& u : m->cfg.admin->users) {
    out.push_back(AdminInfo{u.username, u.role, !u.totp_secret.empty()});
  }
  return out;
}

base::Status Manager::AddAdmin(std::string_view name, std::string_view password_hash,
                               std::string_view role) {
  return ChangeAdmin([&](config::AdminConfig& a) -> base::Status {
    config::AdminUser u;
    u.username = std::string(name);
    u.password_hash = std::string(password_hash);
    u.role = std::string(role);
    a.users.push_back(std::move(u));
    return {};
  });
}

base::Status Manager::UpdateAdmin(std::string_view name, std::string_view role,
                                  std::string_view password_hash) {
  return ChangeAdmin([&](config::AdminConfig& a) -> base::Status {
    config::AdminUser* u = FindAdmin(a, name);
    if (u == nullptr) return base::Error(kErrNoSuchAdmin);
    if (!role.empty()) u->role = std::string(role);
    if (!password_hash.empty()) u->password_hash = std::string(password_hash);
    return {};
  });
}

base::Status Manager::SetMainPassword(std::string_view password_hash) {
  return ChangeAdmin([&](config::AdminConfig& a) -> base::Status {
    a.password_hash = std::string(password_hash);
    return {};
  });
}

base::Status Manager::RemoveAdmin(std::string_view name) {
  return ChangeAdmin([&](config::AdminConfig& a) -> base::Status {
    for (auto it = a.users.begin(); it != a.users.end(); ++it) {
      if (SameAdminName(it->username, name)) {
        a.users.erase(it);
        return {};
      }
    }
    return base::Error(kErrNoSuchAdmin);
  });
}

base::Status Manager::SetAdminMFA(std::string_view name, std::string_view secret,
                                  std::vector<std::string> recovery_hashes) {
  if (secret.empty()) recovery_hashes.clear();  // turning the factor off spends every code
  return ChangeAdmin([&](config::AdminConfig& a) -> base::Status {
    std::string* s = &a.totp_secret;
    std::vector<std::string>* codes = &a.recovery_codes;
    if (!name.empty()) {
      config::AdminUser* u = FindAdmin(a, name);
      if (u == nullptr) return base::Error(kErrNoSuchAdmin);
      s = &u->totp_secret;
      codes = &u->recovery_codes;
    }
    *s = std::string(secret);
    *codes = recovery_hashes;
    return {};
  });
}

base::Result<bool> Manager::UseRecoveryCode(std::string_view name, std::string_view code_hash) {
  Notes notes;
  base::Result<bool> used = false;
  {
    base::MutexLock w(write_mu_);
    CatchUp(notes);
    auto codes_of = [&](config::AdminConfig& a) -> std::vector<std::string>* {
      if (name.empty()) return &a.recovery_codes;
      config::AdminUser* u = FindAdmin(a, name);
      return u ? &u->recovery_codes : nullptr;
    };
    config::Config copy = Current().cfg;
    std::vector<std::string>* codes = copy.admin ? codes_of(*copy.admin) : nullptr;
    std::size_t match = codes ? codes->size() : 0;
    if (codes != nullptr) {
      // Every entry is compared, each in constant time, whether or not one matched.
      for (std::size_t i = 0; i < codes->size(); ++i) {
        bool eq = base::ConstantTimeEqual((*codes)[i], code_hash);
        match = eq ? i : match;
      }
    }
    if (codes != nullptr && match != codes->size()) {
      // Writers are serialized, so the code found is still the one spent.
      base::Status s = SaveAdmin(
          [&](config::AdminConfig& a) -> base::Status {
            std::vector<std::string>* fresh = codes_of(a);
            if (fresh == nullptr || match >= fresh->size() || (*fresh)[match] != code_hash) {
              return base::Error("the recovery code changed meanwhile");
            }
            fresh->erase(fresh->begin() + static_cast<std::ptrdiff_t>(match));
            return {};
          },
          notes);
      used = s.ok() ? base::Result<bool>(true) : base::Result<bool>(s);
    }
  }
  (void)Effect(notes);
  return used;
}

base::Result<config::LDAPConfig> Manager::DirectorySettings() const {
  const std::shared_ptr<const Model> m = Snapshot();
  if (!m->run.ldap || m->run.ldap->disabled) return base::Error(kErrDirectoryOff);
  return *m->run.ldap;
}

base::Result<ldapauth::Result> Manager::TestLDAP(std::string_view name,
                                                std::string_view password) const {
  VZ_ASSIGN_OR_RETURN(config::LDAPConfig settings, DirectorySettings());
  // A client of its own for this one check: the directory requests run
  // without the lock, with the product's limits.
  ldapauth::Client client(std::move(settings), log_);
  return client.Check(name, password);
}

}  // namespace varuzozor::core
