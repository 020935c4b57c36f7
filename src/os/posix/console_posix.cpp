#include <unistd.h>

#include <cerrno>

#include "os/console.h"

namespace os {

util::Result<void> WriteStandardError(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::FromLastSystemError());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace os
