// The administrator probe.
#pragma once

namespace os {

// True when the process has administrator rights.
// Windows: \\.\PHYSICALDRIVE0 opens for reading (granted only to an elevated
// token); the handle is closed at once. Linux: the effective user is root.
// Any failure answers false. Nothing is cached.
bool IsAdmin();

}  // namespace os
