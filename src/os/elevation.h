// Starting a program with administrator rights through the system's
// elevation prompt, and waiting for it to end.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace os {

// Each text is handed to the system followed by a NUL, so none may hold a
// NUL byte of its own.
struct ElevationRequest {
  std::string verb;        // Windows: the shell verb ("runas"). Linux: not used.
  std::string file;        // the program to start, a full path
  std::string parameters;  // its command line after the program's path
  std::string directory;   // the directory it starts in
};

// Start-up: prepares the lazily bound entry point of the prompt without
// touching the system (Windows: "ShellExecuteExW" of "shell32.dll"; Linux:
// nothing).
void PrepareElevation();

// Starts `request.file` with administrator rights, waits until it has ended
// and returns its exit code.
//
// Windows: ShellExecuteExW of shell32.dll (loaded from the system directory
// only, on first use, once) with a SHELLEXECUTEINFOW: mask
// SEE_MASK_NOCLOSEPROCESS, the request's verb, file, parameters and
// directory in UTF-16 (a text holding a NUL fails with "invalid argument"),
// SW_HIDE. A library or entry point that cannot be found stops the process
// ("Failed to load shell32.dll: ...", "Failed to find ShellExecuteExW
// procedure in shell32.dll: ..."). The thread's last error is cleared before the call
// and read right after it: non-zero fails with "syscall ShellExecuteEx: %w"
// whatever the call returned (a process started all the same is waited
// for first). Then GetExitCodeProcess / WaitForSingleObject until the
// process has ended; a failed query gives the code last read, or 1.
//
// Linux: /usr/bin/pkexec with the file and the words of `parameters` (split
// by the command-line rules of util/cmdline.h), started in `directory`.
// pkexec's own outcomes become errors: 126 (the prompt was dismissed)
// "run /usr/bin/pkexec: Operation canceled", 127 (not authorized, or pkexec
// failed) "run /usr/bin/pkexec: Permission denied"; no pkexec at all "this
// command needs administrator rights, and /usr/bin/pkexec, which asks for
// them, is missing (the package pkexec): install it, or run the command as
// root, which needs no prompt"; another failed start "run /usr/bin/pkexec:
// <system text>"; a program killed by a signal gives 128 + the signal's
// number.
util::Result<std::uint32_t> RunElevated(const ElevationRequest& request);

}  // namespace os
