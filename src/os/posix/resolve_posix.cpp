/*
 * Splits opening into locating and reopening, so that a caller can examine what a path names
 * before it is opened for use. LocatePath has openat2 refuse magic links. ReopenLocated goes
 * through the located descriptor instead of resolving the path again, so a path renamed or
 * replaced in between does not change which file is opened.
 */
#include "os/posix/resolve_posix.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace os::posix {
namespace {

int OpenAt2(const std::string& path, int flags, unsigned long long resolve) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = resolve;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

}  // namespace

util::Result<OwnedHandle> LocatePath(const std::string& path, int extraFlags) {
  // c_str() ends at the first zero byte for the system: "/a", a zero byte and "b" would open "/a".
  if (path.find('\0') != std::string::npos) return util::Fail(util::Error::FromSyscall("open", path, EINVAL));
  const int flags = O_PATH | O_CLOEXEC | extraFlags;
  const int fd = OpenAt2(path, flags, RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) return OwnedHandle(fd);
  const int e = errno;
  if (e == ELOOP) {
    // A loop of ordinary links, or a magic link: the path is located once
    // more, as a plain open would (O_PATH opens nothing), to tell which.
    if (const int plain = OpenAt2(path, flags, 0); plain >= 0) {
      ::close(plain);
      return util::Fail(util::Error::New("open " + path +
                                         ": it leads through another process's view of the files (/proc/PID/...), "
                                         "which is not followed"));
    }
  }
  return util::Fail(util::Error::FromSyscall("open", path, e));
}

util::Result<OwnedHandle> ReopenLocated(const OwnedHandle& located, const std::string& path, int flags) {
  const std::string self = "/proc/self/fd/" + std::to_string(located.get());
  int fd;
  do {
    // The /proc/self/fd entry is itself a magic link, which RESOLVE_NO_MAGICLINKS would refuse,
    // hence a plain open.
    fd = ::open(self.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::Fail(util::Error::FromSyscall("open", path, errno));
  OwnedHandle opened(fd);
  struct stat was {}, is {};
  if (::fstat(located.get(), &was) != 0 || ::fstat(fd, &is) != 0) {
    return util::Fail(util::Error::FromSyscall("open", path, errno));
  }
  // Inode numbers are unique only within one device, so both must match.
  if (was.st_dev != is.st_dev || was.st_ino != is.st_ino) return util::Fail(util::Error::FromSyscall("open", path, ESTALE));
  return opened;
}

}  // namespace os::posix
