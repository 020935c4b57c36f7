/*
 * Passes the administrator check straight through to os::IsAdmin, keeping no result.
 */
#include "windows/admin_probe.h"

#include "os/admin.h"

namespace windows {

bool isAdmin() { return os::IsAdmin(); }

}  // namespace windows
