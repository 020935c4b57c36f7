#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "os/file.h"
#include "os/posix/resolve_posix.h"

namespace os {


util::Result<File> File::OpenRunningExecutable() {
  constexpr std::string_view kContext = "open running executable";
  // The kernel's own link to the file that was executed (the process's
  // exe_file): it reaches that file whatever has been renamed over its path
  // since, and the kernel lets nobody point it elsewhere (PR_SET_MM_EXE_FILE)
  // while the old file is still mapped, as the running image is. (Its
  // device and inode are not compared with the mapping's: on overlayfs, as
  // in a container, the mapping is the file of the layer below, with
  // another device and inode.)
  int fd;
  do {
    fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::WrapFail(kContext, util::Error::FromSyscall("open", "/proc/self/exe", errno));
  File file("/proc/self/exe", OwnedHandle(fd));
  if (util::Result<std::string> name = file.FinalPath()) file.name_ = std::move(*name);
  return file;
}

util::Result<File> File::Open(std::string path, Share /*share*/) {
  // A text with a NUL inside would name another file than it says.
  if (path.find('\0') != std::string::npos) return util::Fail(util::Error::FromSyscall("open", path, EINVAL));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::Fail(util::Error::FromSyscall("open", path, errno));
  return File(std::move(path), OwnedHandle(fd));
}

util::Result<File> File::OpenRegular(std::string path, Share /*share*/) {
  // Located first without opening anything (a FIFO or a device is never
  // opened for reading), in this process's own view of the files; then the
  // regular file found is opened for reading through that handle.
  OwnedHandle located = TRY(posix::LocatePath(path));
  struct stat st{};
  if (::fstat(located.get(), &st) != 0) return util::Fail(util::Error::FromSyscall("open", path, errno));
  if (S_ISDIR(st.st_mode)) return util::Fail(util::Error::FromSyscall("open", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return util::Fail(util::Error::New("open " + path + ": not a regular file"));
  OwnedHandle fd = TRY(posix::ReopenLocated(located, path, O_RDONLY | O_NOCTTY));
  return File(std::move(path), std::move(fd));
}

util::Result<std::size_t> File::Read(std::span<std::byte> buffer) {
  while (true) {
    const ssize_t n = ::read(Handle(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return util::Fail(util::Error::FromSyscall("read", name_, errno));
  }
}

util::Result<std::int64_t> File::Seek(std::int64_t offset, Whence whence) {
  const int how = whence == Whence::Begin ? SEEK_SET : whence == Whence::Current ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(Handle(), static_cast<off_t>(offset), how);
  if (pos < 0) return util::Fail(util::Error::FromSyscall("seek", name_, errno));
  return static_cast<std::int64_t>(pos);
}

util::Result<std::string> File::FinalPath() const {
  const std::string link = "/proc/self/fd/" + std::to_string(Handle());
  std::vector<char> buf(4096);
  while (true) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return util::Fail(util::Error::FromLastSystemError());
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace os
