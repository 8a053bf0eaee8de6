// The endpoints of named administrators.
#include "admin/api.h"

namespace varuzozor::admin {

void InstallAdmins(Handler&, Api&) {}

}  // namespace varuzozor::admin
