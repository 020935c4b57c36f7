/*
 * Passes the question to the os layer afresh on each call.
 */
#include "app/admin_probe.h"

#include "os/admin.h"

namespace app {

bool isAdmin() { return os::IsAdmin(); }

}  // namespace app
