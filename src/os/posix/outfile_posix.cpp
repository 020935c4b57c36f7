#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/outfile.h"

namespace os {
util::Result<OutputFile> OutputFile::Create(std::string path, unsigned perm) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(perm));
  if (fd < 0) return util::Fail(util::Error::FromSyscall("open", path, errno));
  return OutputFile(std::move(path), fd);
}



util::Result<void> OutputFile::Close() {
  const Native fd = std::exchange(native_, kInvalid);
  if (fd == kInvalid) return {};
  if (::close(static_cast<int>(fd)) != 0) return util::Fail(util::Error::FromSyscall("close", name_, errno));
  return {};
}

}  // namespace os
