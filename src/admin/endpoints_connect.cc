// The endpoints of this computer's addresses.
#include "admin/api.h"

namespace varuzozor::admin {

void InstallConnect(Handler&, Api&) {}

}  // namespace varuzozor::admin
