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

// The directory that exists while systemd runs as PID 1 (sd_booted(3)).
inline constexpr char kSystemdRunDirectory[] = "/run/systemd/system";

// CheckServiceManager over these paths: `runDirectory` must be a directory
// (systemd runs), `systemctl` an executable file, `unitDirectory` a
// directory.
util::Result<void> CheckSystemd(const std::string& runDirectory, const std::string& systemctl,
                                const std::string& unitDirectory);

// The unit directory: TOLVANE_UNIT_DIRECTORY, or kDefaultUnitDirectory when
// it is unset or empty.
std::string UnitDirectory();

// A service manager that runs `systemctl` (a full path) and keeps unit
// files in `unitDirectory`.
std::unique_ptr<ServiceManager> SystemdManager(std::string systemctl, std::string unitDirectory);

}  // namespace os::posix
