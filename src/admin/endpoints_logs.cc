// The endpoints of the activity log and its export.
#include "admin/api.h"

namespace varuzozor::admin {

void InstallLogs(Handler&, Api&) {}

}  // namespace varuzozor::admin
