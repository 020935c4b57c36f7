// The administrator probe of the command layer.
#pragma once

namespace app {

// True when the process has administrator rights; never cached, never fails.
bool isAdmin();

}  // namespace app
