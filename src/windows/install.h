// Installation and removal of the service: the two functions that run with
// administrator rights, registered at start-up under
// "tolvane-runas/windows.doInstall" and "tolvane-runas/windows.doUninstall".
#pragma once

#include "elevator/callable.h"

namespace windows {

// Puts the service in place. Not part of this build yet: fails with
// "install is not available in this build".
util::Result<elevator::Empty> doInstall(elevator::Empty* params);

// Takes the service away. Not part of this build yet: fails with
// "uninstall is not available in this build".
util::Result<elevator::Empty> doUninstall(elevator::Empty* params);

// Start-up: registers doInstall, then doUninstall, and keeps their handles.
void RegisterInstallFunctions();

// The handles of doInstall and doUninstall; valid after
// RegisterInstallFunctions.
const elevator::Callable<elevator::Empty, elevator::Empty>& installCallable();
const elevator::Callable<elevator::Empty, elevator::Empty>& uninstallCallable();

}  // namespace windows
