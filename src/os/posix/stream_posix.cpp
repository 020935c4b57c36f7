/*
 * Wraps descriptors as the portable handle and console calls: blocking reads and writes, pipes,
 * the null device and terminal queries. Reads, writes and waits resume after a signal, so EINTR
 * does not reach callers, and ConsoleStream is a thin layer over ReadHandle and WriteHandle.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "os/stream.h"

namespace os {

NativeHandle StandardHandle(StdStream which) {
  const int fd = static_cast<int>(which);
  // F_GETFD fails on a closed descriptor, so a standard stream that the process was started
  // without gives -1.
  return ::fcntl(fd, F_GETFD) == -1 ? -1 : fd;
}

// No handle becomes all 64 bits set, which no descriptor can equal; descriptor 3 stays 3.
std::uint64_t StreamValue(NativeHandle h) { return h < 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(h); }

util::Result<OwnedHandle> OpenNullDevice(StdStream which) {
  const int mode = which == StdStream::Input ? O_RDONLY : O_WRONLY;
  const int fd = ::open("/dev/null", mode | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return util::Fail(util::Error::FromSyscall("open", "/dev/null", errno));
  return OwnedHandle(fd);
}

bool IsConsole(NativeHandle h) { return h >= 0 && ::isatty(h) == 1; }

// One read, which may give fewer bytes than `size`; 0 means the end of the input when `size` is
// not 0.
util::Result<std::size_t> ReadHandle(NativeHandle h, char* buf, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(h, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return util::Fail(util::Error::FromLastSystemError());
  }
}

// Returns only when all bytes are written or an error occurs; after an error, part of the data may
// have gone out.
util::Result<void> WriteHandle(NativeHandle h, const char* buf, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(h, buf, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::FromLastSystemError());
    }
    buf += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

util::Result<std::pair<OwnedHandle, OwnedHandle>> CreatePipe() {
  int fds[2];
  // Close-on-exec keeps both ends out of started programs unless they are duplicated on purpose.
  // The read end comes first in the pair.
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Fail(util::Error::FromLastSystemError());
  return std::make_pair(OwnedHandle(fds[0]), OwnedHandle(fds[1]));
}

// Also returns when the writer has closed its end, so the read that follows may give 0 bytes.
util::Result<void> WaitPipeReadable(NativeHandle h) {
  pollfd p{h, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return util::Fail(util::Error::FromLastSystemError());
  }
  return {};
}

util::Result<std::size_t> PipeBytesAvailable(NativeHandle h) {
  int n = 0;
  if (::ioctl(h, FIONREAD, &n) != 0) return util::Fail(util::Error::FromLastSystemError());
  return static_cast<std::size_t>(n);
}

std::optional<ConsoleSize> ConsoleWindowSize(NativeHandle h) {
  winsize size{};
  if (h < 0 || ::ioctl(h, TIOCGWINSZ, &size) != 0) return std::nullopt;
  return ConsoleSize{size.ws_col, size.ws_row};
}

util::Result<ConsoleModes> EnterVirtualTerminal(NativeHandle, NativeHandle) {
  return util::Fail("no pseudoconsole relay on this system");
}

void RestoreConsoleModes(NativeHandle, NativeHandle, ConsoleModes) {}

util::Result<std::size_t> ConsoleStream::Read(char* buf, std::size_t size) { return ReadHandle(handle_.get(), buf, size); }

util::Result<std::size_t> ConsoleStream::Write(const char* buf, std::size_t size) {
  TRY(WriteHandle(handle_.get(), buf, size));
  return size;
}

}  // namespace os
