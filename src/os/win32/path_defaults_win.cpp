#include "os/path_defaults.h"

namespace os {

const PathDefaults& NativePathDefaults() {
  static const PathDefaults d{PathStyle::Windows, "C:\\Program Files", "C:", "\\Run", "tolvane-runas.exe"};
  return d;
}

}  // namespace os
