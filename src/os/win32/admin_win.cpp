#include <windows.h>

#include "os/admin.h"
#include "os/handle.h"

namespace os {

bool IsAdmin() {
  // Closed at once; a failed close is ignored.
  const OwnedHandle drive(CreateFileW(L"\\\\.\\PHYSICALDRIVE0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_READONLY | FILE_FLAG_BACKUP_SEMANTICS,
                                      nullptr));
  return drive.valid();
}

}  // namespace os
