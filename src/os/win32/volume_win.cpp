/*
 * Accepts a path only if it resolves to a drive letter whose drive is of a local type.
 */
#include <windows.h>

#include "os/launch.h"
#include "os/volume.h"
#include "util/pathrules.h"

namespace os {

util::Result<void> RequireLocalPath(const std::string& path) {
  // Such text is passed without a verdict, so Ok here does not mean that the path is usable.
  if (path.empty() || path.find('\0') != std::string::npos) return util::Ok();
  const auto notLocal = [&] { return util::Fail(util::Error::New(path + ": not a path on a local volume")); };
  if (util::ClassifyWindowsPath(path) == util::WindowsPathKind::Refused) return notLocal();
  const auto full = AbsolutePath(path);
  if (!full || util::ClassifyWindowsPath(*full) != util::WindowsPathKind::DriveAbsolute) return notLocal();
  const wchar_t root[] = {static_cast<wchar_t>((*full)[0]), L':', L'\\', L'\0'};
  switch (GetDriveTypeW(root)) {
    case DRIVE_FIXED:
    case DRIVE_REMOVABLE:
    case DRIVE_CDROM:
    case DRIVE_RAMDISK:
      return util::Ok();
    // Covers network drives, letters without a volume and types Windows cannot determine.
    default:
      return notLocal();
  }
}

}  // namespace os
