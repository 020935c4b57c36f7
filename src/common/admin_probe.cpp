#include "common/admin_probe.h"

#include "os/admin.h"

namespace common {

bool isAdmin() { return os::IsAdmin(); }

}  // namespace common
