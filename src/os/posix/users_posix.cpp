#include "os/posix/users_posix.h"

#include <pwd.h>

#include <cerrno>
#include <vector>

namespace os::posix {

std::string UserName(std::uint32_t uid) {
  std::vector<char> buf(1024);
  struct passwd entry{};
  struct passwd* found = nullptr;
  int r = 0;
  while ((r = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  return r == 0 && found != nullptr ? std::string(found->pw_name) : std::string();
}

}  // namespace os::posix
