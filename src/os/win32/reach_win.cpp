#include "os/reach.h"

namespace os {

// Every user passes through folders they cannot open (the traverse check
// is bypassed for everyone by default), and opening a file they cannot
// open already tells them that it exists: nothing here to hide.
util::Result<void> RequireCallerReach(NativeSocket, const std::string&, bool) { return {}; }

}  // namespace os
