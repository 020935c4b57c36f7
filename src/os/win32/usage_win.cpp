#include "os/usage.h"

namespace os {

const UsageFacts& NativeUsageFacts() {
  static const UsageFacts facts{
      .program = "tolvane-runas.exe",
      .installedCopy = "C:\\Program Files\\tolvane-runas\\tolvane-runas.exe",
      .serviceLog = "the Application event log, source tolvane-runas (Event Viewer, "
                    "Get-WinEvent -ProviderName tolvane-runas); local-daemon: standard error",
      .slashHelp = true,
  };
  return facts;
}

}  // namespace os
