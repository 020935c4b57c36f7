// Where the platform keeps the installed program and the socket: the
// defaults of the two environment variables that choose the roots, and the
// path style in which they are joined.
#pragma once

#include <string_view>

#include "util/pathrules.h"

namespace os {

// The lexical rules' styles (util/pathrules.h).
using PathStyle = util::PathStyle;

struct PathDefaults {
  PathStyle style;
  std::string_view programFiles;   // default of ProgramFiles
  std::string_view systemDrive;    // default of SystemDrive
  std::string_view socketParent;   // the element between SystemDrive and the service name
  std::string_view installedFileName;  // the installed copy of the program in InstallDirectory
};

// Windows: "C:\Program Files", "C:", "\Run", "tolvane-runas.exe". Linux:
// "/opt", "/", "run", "tolvane-runas", giving /opt/tolvane-runas and
// /run/tolvane-runas.
const PathDefaults& NativePathDefaults();

}  // namespace os
