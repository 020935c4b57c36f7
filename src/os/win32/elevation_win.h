// The part of the Windows elevation prompt that tests look at: the shell
// request as it is filled.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <string>

#include "os/elevation.h"
#include "os/win32/system_library_win.h"

namespace os::win32 {

// The SHELLEXECUTEINFOA of a request: zero-filled, then cbSize 112,
// SEE_MASK_NOCLOSEPROCESS, the verb, file, parameters and directory (the
// request's own buffers, which must outlive the record), SW_HIDE.
SHELLEXECUTEINFOA ShellRequest(const ElevationRequest& request);

}  // namespace os::win32
