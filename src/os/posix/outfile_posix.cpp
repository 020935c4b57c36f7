#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/outfile.h"

namespace os {
util::Result<OutputFile> OutputFile::Create(std::string path, unsigned perm) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(perm));
  if (fd < 0) return util::Fail(util::Error::FromSyscall("open", path, errno));
  OwnedHandle owned(fd);
  // The mode exactly, whatever the umask and whatever the file had.
  if (::fchmod(fd, static_cast<mode_t>(perm)) != 0) return util::Fail(util::Error::FromSyscall("chmod", path, errno));
  return OutputFile(std::move(path), std::move(owned));
}

}  // namespace os
