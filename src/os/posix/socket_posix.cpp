#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/socket.h"

namespace os {

util::Result<std::uint32_t> PeerProcessId(NativeSocket socket) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  return static_cast<std::uint32_t>(cred.pid);
}

void RemoveStalePath(const std::string& path) {
  // unlink never follows a final link; rmdir removes only an empty directory.
  if (::unlink(path.c_str()) == 0) return;
  (void)::rmdir(path.c_str());
}

util::Result<void> MakeSocketFileConnectable(const std::string& path) {
  if (::chmod(path.c_str(), 0666) != 0) {
    return util::WrapFail("chmod " + path, util::Error::FromLastSystemError());
  }
  return {};
}

}  // namespace os
