#include "os/posix/dirwalk_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace os::posix {

util::Result<OwnedHandle> OpenDirectoryAt(int at, const std::string& name, const std::string& path) {
  OwnedHandle fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  const int error = errno;
  struct stat st{};
  if ((error == ELOOP || error == ENOTDIR) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return util::Fail("unsafe directory " + path + ": it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return util::Fail("mkdir " + path + ": not a directory");
  }
  return util::Fail(util::Error::FromSyscall("open", path, error));
}

util::Result<OwnedHandle> OpenDirectoryNoFollow(const std::string& path, const DirectoryCheck& check) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string walked = absolute ? "/" : ".";
  OwnedHandle dir = TRY(OpenDirectoryAt(AT_FDCWD, walked, walked));
  if (!absolute) walked.clear();
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return util::Fail(util::Error::FromSyscall("stat", walked, errno));
  TRY(check(st, walked.empty() ? "." : walked));
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (!walked.empty() && walked.back() != '/') walked += '/';
    walked += name;
    dir = TRY(OpenDirectoryAt(dir.get(), name, walked));
    if (::fstat(dir.get(), &st) != 0) return util::Fail(util::Error::FromSyscall("stat", walked, errno));
    TRY(check(st, walked));
  }
  return dir;
}

std::pair<std::string, std::string> SplitLast(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {"", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace os::posix
