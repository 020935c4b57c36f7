// The files of one exchange with another instance of the program: a private
// directory in the user's temporary-files directory, whole-file writes (the
// reads are os::ReadTextFile), and the removal of a directory tree.
#pragma once

#include <string>
#include <string_view>

#include "os/file.h"  // ReadTextFile
#include "util/error.h"

namespace os {

// The user's temporary-files directory, without a trailing separator unless
// it is a root.
// Windows: GetTempPathW (TMP, TEMP, USERPROFILE, the Windows directory),
// its trailing backslash removed unless it is a drive root ("C:\").
// Linux: TMPDIR when set and not empty, else /tmp.
util::Result<std::string> UserTempDirectory();

// Creates the directory `path` (its parent must exist) so that no other
// local user can list, read, add, replace or remove anything in it; true
// when it was created, false (and nothing changed) when something already
// stands at `path`, a link included.
// Windows: CreateDirectoryW with a protected DACL that grants full control
// to the calling user, SYSTEM and Administrators, inherited by everything
// created inside, and nothing inherited from the parent. Linux: mkdir, mode
// exactly 0700 whatever the umask.
util::Result<bool> CreatePrivateDirectory(const std::string& path);

// Removes `path` with everything in it. Links inside are removed, never
// followed. Errors are ignored.
void RemoveTree(const std::string& path);

// Writes `data` to the file at `path`, created or emptied first. `perm` is a
// Unix permission number (0600, 0644): Linux: the file's mode, exactly,
// whatever the umask; a link at `path` is not followed (the open fails).
// Windows: without the owner's write bit (0200) a new file is read-only,
// otherwise an ordinary file.
// Errors: "open <path>: <system text>", "write <path>: <system text>".
util::Result<void> WriteWholeFile(const std::string& path, std::string_view data, unsigned perm);

}  // namespace os
