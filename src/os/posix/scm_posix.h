// Linux: the service manager over systemctl and a unit directory, for the
// product (ConnectServiceManager) and for tests that play systemctl.
#pragma once

#include <memory>
#include <string>

#include "os/scm.h"

namespace os::posix {

// The systemctl that the product runs: a fixed path, never looked up
// through PATH (the installer runs as root).
inline constexpr char kSystemctl[] = "/usr/bin/systemctl";
// The unit directory when TOLVANE_UNIT_DIRECTORY is unset or empty.
inline constexpr char kDefaultUnitDirectory[] = "/etc/systemd/system";

// A service manager that runs `systemctl` (a full path) and keeps unit
// files in `unitDirectory`.
std::unique_ptr<ServiceManager> SystemdManager(std::string systemctl, std::string unitDirectory);

}  // namespace os::posix
