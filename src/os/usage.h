// What the usage text of the executable says that differs by platform: its
// own name, where install puts it, where the service's records go, and
// whether the platform's programs take "/?" for help.
#pragma once

#include <string_view>

namespace os {

struct UsageFacts {
  std::string_view program;        // the executable's file name
  std::string_view installedCopy;  // install's copy with the default directories
  std::string_view serviceLog;     // where the service writes its records
  bool slashHelp = false;          // "/?" asks for help, as it does of Windows' own programs
};

// Windows: tolvane-runas.exe, C:\Program Files\tolvane-runas\tolvane-runas.exe,
// the Application event log, "/?". Linux: tolvane-runas,
// /opt/tolvane-runas/tolvane-runas, syslog (journalctl -t tolvane-runas).
const UsageFacts& NativeUsageFacts();

}  // namespace os
