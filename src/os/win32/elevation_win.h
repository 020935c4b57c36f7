// The part of the Windows elevation prompt that tests look at: the shell
// request as it is filled.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <string>

#include "os/elevation.h"
#include "os/win32/system_library_win.h"

namespace os::win32 {

// A request's texts in UTF-16, as the shell takes them.
struct WideElevationRequest {
  std::wstring verb;
  std::wstring file;
  std::wstring parameters;
  std::wstring directory;
};

// The request in UTF-16; a text that holds a NUL fails with "invalid
// argument".
util::Result<WideElevationRequest> WidenRequest(const ElevationRequest& request);

// The SHELLEXECUTEINFOW of a request: zero-filled, then cbSize 112,
// SEE_MASK_NOCLOSEPROCESS, the verb, file, parameters and directory (the
// request's own buffers, which must outlive the record), SW_HIDE.
SHELLEXECUTEINFOW ShellRequest(const WideElevationRequest& request);

}  // namespace os::win32
