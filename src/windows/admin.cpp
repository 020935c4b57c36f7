/*
 * Answers the windows namespace's administrator check with the result of os::IsAdmin.
 */
#include "windows/admin.h"

#include "os/admin.h"

namespace windows {

bool isAdmin() { return os::IsAdmin(); }

}  // namespace windows
