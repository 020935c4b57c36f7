#include "os/dll_search.h"

namespace os {

// The Linux loader searches neither the working directory nor PATH: its
// paths come from the image and the service's own environment.
util::Result<void> RequireSafeImportsOf(NativeHandle, bool) { return {}; }

std::vector<std::string> ProtectSearchPath(std::vector<std::string> env) { return env; }

}  // namespace os
