// The administrator probe: whether this process has administrator rights
// (the client starts a program itself then; the installer elevates
// otherwise).
#pragma once

namespace common {

// True when the process has administrator rights; never cached, never fails.
bool isAdmin();

}  // namespace common
