// The administrator probe.
#pragma once

namespace os {

// True when the process has administrator rights.
// Windows: the token the thread acts with (its impersonation token, else
// the process's) has the Administrators group enabled
// (CheckTokenMembership): an elevated administrator or SYSTEM, not an
// administrator's filtered token. Linux: the effective user is root.
// Any failure answers false. Nothing is cached.
bool IsAdmin();

}  // namespace os
