// The directories of the program: where it is installed and where its
// socket lives, fixed once at start-up from ProgramFiles and SystemDrive, and
// the lexical path rules they are joined with.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/fs.h"
#include "os/path_defaults.h"
#include "util/pathrules.h"

namespace app {

inline constexpr std::string_view ServiceName = "tolvane-runas";
inline constexpr std::string_view SocketFileName = "runas.socket";

using util::CleanPath;
using util::JoinPath;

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

// Makes the chain from SocketRoot down to SocketDirectory the service's own
// (os::EnsureProtectedChain) and returns SocketDirectory held open; each
// entry moved aside on the way is logged (LogMovedAside). The server's
// start and `install` both call it.
util::Result<os::HeldDirectory> SecureSocketDirectories();

// Warn "moved aside a socket directory that was not the service's own"
// with `path`, `moved_to` and `reason`, through the default logger (the
// event log in service mode).
void LogMovedAside(const os::MovedAside& moved);

}  // namespace app
