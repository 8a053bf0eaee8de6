// The endpoints of sign-in, sign-out and the second factor.
#include "admin/api.h"

namespace varuzozor::admin {

void InstallSignIn(Handler&, Api&) {}

}  // namespace varuzozor::admin
