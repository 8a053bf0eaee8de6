// The endpoints of the configuration and the directory test.
#include "admin/api.h"

namespace varuzozor::admin {

void InstallConfig(Handler&, Api&) {}

}  // namespace varuzozor::admin
