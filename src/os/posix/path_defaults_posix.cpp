/*
 * Supplies the POSIX path defaults; the system folder lookups yield nullopt.
 */
#include "os/path_defaults.h"

namespace os {

const PathDefaults& NativePathDefaults() {
  // Built once, thread-safely, so the returned reference outlives the call.
  static const PathDefaults d{PathStyle::Posix, "/opt", "/", "run", "tolvane-runas"};
  return d;
}

std::optional<std::string> SystemProgramFilesFolder() { return std::nullopt; }

std::optional<std::string> SystemWindowsFolder() { return std::nullopt; }

}  // namespace os
