#include "os/volume.h"

namespace os {

// Root presents no credentials of the machine when it opens a path.
util::Result<void> RequireLocalPath(const std::string&) { return util::Ok(); }

}  // namespace os
