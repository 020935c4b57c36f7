// Walking to a directory by descriptors, one component at a time and never
// through a link, for the places where a privileged process works in
// directories that it did not make itself.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "os/handle.h"
#include "util/error.h"

namespace os::posix {

// Checks a directory on the way; `path` is the path walked so far.
using DirectoryCheck = std::function<util::Result<void>(const struct stat& st, const std::string& path)>;

// Opens the directory `name` inside the directory `at` with
// O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC and gives its descriptor. A link is
// refused: "unsafe directory PATH: it is a symbolic link"; anything else
// that is not a directory: "mkdir PATH: not a directory".
util::Result<OwnedHandle> OpenDirectoryAt(int at, const std::string& name, const std::string& path);

// Opens `path` from "/" (or from the working directory when it is
// relative), one component at a time through OpenDirectoryAt, and calls
// `check` on every directory opened, the first ("/" or ".") included.
util::Result<OwnedHandle> OpenDirectoryNoFollow(const std::string& path, const DirectoryCheck& check);

// Calls `visit` on the directory that holds what `located` (a descriptor)
// refers to (on it, when it is a directory), then on every directory above
// it up to "/" (depth 0, 1, ...), by "..", while `visit` says go on. The directory is
// found by the path this process knows the file by, and must hold this very
// file. True when every directory up to "/" was visited and approved; false
// when `visit` said no, or the walk could not be made (a removed file, one
// outside this process's view of the files).
bool WalkUpFrom(int located, const std::function<bool(int dir, const struct stat& st, int depth)>& visit);

// Renames the entry `name` of the directory `at` (whose path is `path`) to
// a free name beside it (os::MovedAsideName with a random number), never
// replacing anything (renameat2 RENAME_NOREPLACE); a link is renamed
// itself. Returns the entry's new path. Errors: "move aside PATH: <system
// text>".
util::Result<std::string> MoveAsideAt(int at, const std::string& name, const std::string& path);

// The last component of `path` and the path before it ("a/b/c" → "a/b",
// "c"); an empty directory part for a bare name, "/" for "/c".
std::pair<std::string, std::string> SplitLast(const std::string& path);

}  // namespace os::posix
