#include <cerrno>
#include <cstring>

#include "os/system_error.h"

namespace os {

util::SystemCode LastSystemError() { return static_cast<util::SystemCode>(errno); }

std::string SystemErrorText(util::SystemCode code) {
  char buf[256];
  // GNU strerror_r: returns the text, in buf or in static storage.
  return ::strerror_r(static_cast<int>(code), buf, sizeof buf);
}

util::Error InvalidArgument() { return util::Error::FromSystem(EINVAL); }

}  // namespace os
