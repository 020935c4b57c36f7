// The directories of the program: where it is installed (from the system's
// Program Files folder on Windows, ProgramFiles on Linux, fixed at the first
// use) and where its socket lives (under the system drive's root on Windows,
// SystemDrive on Linux, fixed at start-up), and the lexical path rules they
// are joined with.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/fs.h"
#include "os/path_defaults.h"
#include "util/pathrules.h"

namespace common {

inline constexpr std::string_view ServiceName = "tolvane-runas";
inline constexpr std::string_view SocketFileName = "runas.socket";

using util::CleanPath;
using util::JoinPath;

// A lookup of the environment (os::Getenv, or a table in the tests).
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

struct Directories {
  std::string socket;  // SocketDirectory
  // The root (Windows: the system drive's root directory, C:\; Linux: what
  // SystemDrive names), and the directories from there down to
  // SocketDirectory, outermost first (C:\Run, C:\Run\tolvane-runas).
  std::string socketRoot;
  std::vector<std::string> socketChain;
};

// The socket's directories. Where the root is the system's
// (PathDefaults::systemDriveIsTheSystems) it is the root directory of the
// drive of the folder that systemFolder gives (util::DriveRootOf: "C:\" for
// "C:\Windows"), of the default drive when that gives nullopt or no drive;
// the SystemDrive variable is not read: any unelevated process of the user
// can set it (HKCU\Environment) for the environment an elevated `install`
// starts with, and the bare drive it holds ("C:") is the current directory
// of that drive, not its root. Elsewhere SystemDrive names the root (unset
// and empty alike give the default) and systemFolder is not called.
Directories ComputeDirectories(const os::PathDefaults& defaults, const EnvironmentLookup& getenv,
                               const std::function<std::optional<std::string>()>& systemFolder);

// The socket's directories under `root`, joined by the platform's rules.
Directories DirectoriesAt(const os::PathDefaults& defaults, const std::string& root);

// The install root joined with "tolvane-runas". Where the root is the
// system's (PathDefaults::programFilesIsTheSystems) it is what systemFolder
// gives, the default when that gives nullopt or "", and ProgramFiles is not
// read: any unelevated process of the user can set it (HKCU\Environment) for
// the environment an elevated `install` starts with, which would put the
// service's executable in a folder the user can write. Elsewhere ProgramFiles
// names the root (unset and empty alike give the default) and systemFolder
// is not called.
std::string ComputeInstallDirectory(const os::PathDefaults& defaults, const EnvironmentLookup& getenv,
                                    const std::function<std::optional<std::string>()>& systemFolder);

// Fixes SocketDirectory: ComputeDirectories of the platform, from the
// process environment and os::SystemWindowsFolder. Called once during
// start-up, before any thread of the program's own runs.
void InitDirectories();

// Fixes the socket's directories to `dirs` instead. For tests that run the
// server in their own process below a folder of their own; no command of
// the program calls it, so nothing a user sets can move the directories of
// the Windows service or of `install`.
void UseDirectories(Directories dirs);

// ComputeInstallDirectory of the platform, computed at the first call (the
// shell is loaded then, on Windows, not at every start) and kept for the
// life of the process; concurrent first calls compute it once.
const std::string& InstallDirectory();
// Read-only after InitDirectories.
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

// Warn "moved aside what stood at the socket path, which could not be
// removed, to bind the socket" with `path`, `moved_to` and `reason`: the
// server's start found an entry there that it could not delete (such as
// a directory with entries, whoever made it).
void LogMovedAsideFromSocketPath(const os::MovedAside& moved);

}  // namespace common
