#include <fcntl.h>

#include "support/held_directory.h"

namespace testing_support {

os::HeldDirectory HeldTestDirectory(const std::filesystem::path& dir) {
  std::vector<os::OwnedHandle> handles;
  handles.emplace_back(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return os::HeldDirectory(dir.string(), std::move(handles));
}

}  // namespace testing_support
