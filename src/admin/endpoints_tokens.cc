// The endpoints of API tokens.
#include "admin/api.h"

namespace varuzozor::admin {

void InstallTokens(Handler&, Api&) {}

}  // namespace varuzozor::admin
