// The endpoints of status, control, sessions, blocked addresses, who am I
// and the audit trail.
#include <boost/json/object.hpp>

#include "admin/api.h"
#include "admin/json_io.h"
#include "core/manager.h"

namespace varuzozor::admin {

void InstallControl(Handler& h, Api& api) {
  // Whether the sign-in form asks for a user name: the Manager knows the
  // administrators as they are now, also after a change on the command line.
  h.Handle("GET /api/app", [&api](Response& w, Request&) {
    boost::json::object o;
    o.emplace("desktop", false);
    o.emplace("locked", false);
    o.emplace("lock_enabled", false);
    o.emplace("accounts", api.mgr->HasAdminUsers());
    WriteJSON(w, 200, o);
  });
}

}  // namespace varuzozor::admin
