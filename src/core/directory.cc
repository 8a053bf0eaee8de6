// The Manager's directory test.
#include "core/manager.h"

namespace varuzozor::core {

base::Result<ldapauth::Result> Manager::TestLDAP(std::string_view name, std::string_view password) {
  std::optional<config::LDAPConfig> ldap;
  {
    base::MutexLock l(mu_);
    ldap = run_.ldap;
  }
  if (!ldap || ldap->disabled) return base::Error(kErrDirectoryOff);
  // A client of its own: a test never waits for the places of sign-ins.
  return ldapauth::Client(std::move(*ldap), log_).Check(name, password);
}

}  // namespace varuzozor::core
