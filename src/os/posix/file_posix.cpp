#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "os/file.h"
#include "os/posix/resolve_posix.h"

namespace os {

namespace {

// Whether `st` is the file mapped at `address` as /proc/self/maps lists it
// ("start-end perms offset major:minor inode path", numbers but the inode
// in hexadecimal).
bool mapsFileAt(const std::string& maps, std::uintptr_t address, const struct stat& st) {
  std::istringstream lines(maps);
  for (std::string line; std::getline(lines, line);) {
    std::uintptr_t start = 0, end = 0;
    unsigned long long offset = 0, inode = 0;
    unsigned major = 0, minor = 0;
    char perms[8];
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %7s %llx %x:%x %llu", &start, &end, perms, &offset,
                    &major, &minor, &inode) != 7) {
      continue;
    }
    if (address < start || address >= end) continue;
    return major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && inode == st.st_ino;
  }
  return false;
}

}  // namespace

util::Result<File> File::OpenRunningExecutable() {
  constexpr std::string_view kContext = "open running executable";
  // The kernel's own link to the file that was executed: it reaches that
  // file whatever has been renamed over its path since.
  int fd;
  do {
    fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::WrapFail(kContext, util::Error::FromSyscall("open", "/proc/self/exe", errno));
  File file("/proc/self/exe", OwnedHandle(fd));
  struct stat st{};
  if (::fstat(fd, &st) != 0) return util::WrapFail(kContext, util::Error::FromSyscall("fstat", "/proc/self/exe", errno));
  // The program's headers lie in the first mapping of the executable file.
  const std::uintptr_t headers = ::getauxval(AT_PHDR);
  const std::string maps = TRY_CTX(kContext, ReadTextFile("/proc/self/maps"));
  if (headers == 0 || !mapsFileAt(maps, headers, st)) {
    return util::WrapFail(kContext, util::Error::New("the opened file is not the image this process runs"));
  }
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
