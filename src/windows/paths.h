// The directories of the program: where it is installed and where its
// socket lives, fixed once at start-up from ProgramFiles and SystemDrive, and
// the lexical path rules they are joined with.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/paths.h"

namespace windows {

inline constexpr std::string_view ServiceName = "tolvane-runas";
inline constexpr std::string_view SocketFileName = "runas.socket";
inline constexpr std::string_view InstalledFileName = "tolvane-runas.exe";

// Lexical cleaning. Windows style: slashes become backslashes, runs of
// separators collapse to one, "." elements go, ".." removes the element
// before it (dropped right after the root, kept at the front of a relative
// path), a trailing separator goes unless it is the root; a drive ("C:") or
// UNC ("\\server\share") prefix stays at the front. An empty result is ".".
// Posix style: the same with "/" and no prefix.
std::string CleanPath(os::PathStyle style, std::string_view path);

// Joins the elements and cleans the result. Empty elements are skipped and
// the first non-empty one is taken as it is. Windows style, before each
// further element: after a trailing slash or backslash the element's own
// leading ones are dropped; after a colon (a bare drive) nothing is inserted;
// otherwise one backslash. Posix style: one "/" between elements. No
// non-empty element gives the empty text.
std::string JoinPath(os::PathStyle style, const std::vector<std::string_view>& elements);

struct Directories {
  std::string install;  // InstallDirectory
  std::string socket;   // SocketDirectory
  // The root that SystemDrive names, and the directories from there down to
  // SocketDirectory, outermost first (C:\Run, C:\Run\tolvane-runas).
  std::string socketRoot;
  std::vector<std::string> socketChain;
};

// The directories from an environment lookup (unset and empty alike give the
// platform default).
Directories ComputeDirectories(const os::PathDefaults& defaults,
                               const std::function<std::optional<std::string>(std::string_view)>& getenv);

// Fixes InstallDirectory and SocketDirectory from the process environment.
// Called once during start-up, before any thread of the program's own runs.
void InitDirectories();

// Read-only after InitDirectories.
const std::string& InstallDirectory();
const std::string& SocketDirectory();
const std::string& SocketRoot();
const std::vector<std::string>& SocketDirectoryChain();
// SocketDirectory joined with "runas.socket", at the moment of use.
std::string SocketPath();

}  // namespace windows
