/*
 * Creates or empties a file for writing and hands its descriptor to the OutputFile; `perm` counts
 * only when the file is new.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/outfile.h"

namespace os {
util::Result<OutputFile> OutputFile::Create(std::string path, unsigned perm) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(perm));
  if (fd < 0) return util::Fail(util::Error::FromSyscall("open", path, errno));
  return OutputFile(std::move(path), OwnedHandle(fd));
}

}  // namespace os
