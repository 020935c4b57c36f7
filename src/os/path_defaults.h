// Where the platform keeps the installed program and the socket: the
// defaults of the roots, the path style in which they are joined, and the
// system's own Program Files folder where the platform has one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/pathrules.h"

namespace os {

// The lexical rules' styles (util/pathrules.h).
using PathStyle = util::PathStyle;

struct PathDefaults {
  PathStyle style;
  std::string_view programFiles;   // default of ProgramFiles
  // Linux: the default of SystemDrive. Windows: the drive when the system
  // cannot name its own (systemDriveIsTheSystems).
  std::string_view systemDrive;
  std::string_view socketParent;   // the element between SystemDrive and the service name
  std::string_view installedFileName;  // the installed copy of the program in InstallDirectory
  // The install root is the system's Program Files folder
  // (SystemProgramFilesFolder), never the ProgramFiles variable; programFiles
  // is then the root when the system cannot name its folder.
  bool programFilesIsTheSystems = false;
  // The socket's root is the root directory of the system's own drive
  // (SystemWindowsFolder), never what the SystemDrive variable says.
  bool systemDriveIsTheSystems = false;
};

// Windows: "C:\Program Files", "C:", "\Run", "tolvane-runas.exe", both roots
// the system's. Linux: "/opt", "/", "run", "tolvane-runas", the roots
// ProgramFiles and SystemDrive, giving /opt/tolvane-runas and
// /run/tolvane-runas.
const PathDefaults& NativePathDefaults();

// Windows: the Program Files known folder (FOLDERID_ProgramFiles) in UTF-8,
// nullopt when the shell cannot give it. The shell is loaded at the first
// call. Linux: nullopt, there is no such folder.
std::optional<std::string> SystemProgramFilesFolder();

// Windows: the system's Windows folder (GetSystemWindowsDirectoryW, "C:\Windows"
// on most machines; the shared one on a terminal server), whose drive is
// the system drive; nullopt when the call fails. Linux: nullopt.
std::optional<std::string> SystemWindowsFolder();

}  // namespace os
