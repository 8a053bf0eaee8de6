// The endpoints of central configuration.
#include "admin/api.h"

namespace varuzozor::admin {

void InstallCentral(Handler&, Api&) {}

}  // namespace varuzozor::admin
