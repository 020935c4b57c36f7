#include <windows.h>

#include "support/held_directory.h"

namespace testing_support {

os::HeldDirectory HeldTestDirectory(const std::filesystem::path& dir) {
  std::vector<os::OwnedHandle> handles;
  handles.emplace_back(CreateFileW(dir.wstring().c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return os::HeldDirectory(dir.string(), std::move(handles));
}

}  // namespace testing_support
