/*
 * Judged by the effective user id, so a set-user-id root start counts too.
 */
#include <unistd.h>

#include "os/admin.h"

namespace os {

bool IsAdmin() { return ::geteuid() == 0; }

}  // namespace os
