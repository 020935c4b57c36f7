/*
 * Keeps two function-local static handles that registration fills and the public accessors expose
 * as const references. Before RegisterInstallFunctions assigns them, the accessors return
 * default-constructed handles. Both operations ignore their parameter and return a failure.
 */
#include "windows/install.h"

namespace windows {
namespace {

// Built on first call, so it doesn't depend on the initialization order of other translation
// units; a later assignment changes what earlier references see.
elevator::Callable<elevator::Empty, elevator::Empty>& InstallHandle() {
  static elevator::Callable<elevator::Empty, elevator::Empty> handle;
  return handle;
}

elevator::Callable<elevator::Empty, elevator::Empty>& UninstallHandle() {
  static elevator::Callable<elevator::Empty, elevator::Empty> handle;
  return handle;
}

}  // namespace

util::Result<elevator::Empty> doInstall(elevator::Empty*) {
  return util::Fail("install is not available in this build");
}

util::Result<elevator::Empty> doUninstall(elevator::Empty*) {
  return util::Fail("uninstall is not available in this build");
}

void RegisterInstallFunctions() {
  InstallHandle() = elevator::Register("tolvane-runas/windows.doInstall", doInstall);
  UninstallHandle() = elevator::Register("tolvane-runas/windows.doUninstall", doUninstall);
}

const elevator::Callable<elevator::Empty, elevator::Empty>& installCallable() { return InstallHandle(); }

const elevator::Callable<elevator::Empty, elevator::Empty>& uninstallCallable() { return UninstallHandle(); }

}  // namespace windows
