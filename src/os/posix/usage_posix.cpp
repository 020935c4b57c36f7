#include "os/usage.h"

namespace os {

const UsageFacts& NativeUsageFacts() {
  static const UsageFacts facts{
      .program = "tolvane-runas",
      .installedCopy = "/opt/tolvane-runas/tolvane-runas",
      .serviceLog = "syslog, identity tolvane-runas, facility daemon (journalctl -t tolvane-runas); "
                    "local-daemon: standard error",
      .slashHelp = false,
  };
  return facts;
}

}  // namespace os
