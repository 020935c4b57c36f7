#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "os/env.h"
#include "os/tempfiles.h"
#include "util/unique.h"

namespace os {
namespace {

struct FdTraits {
  using Type = int;
  static int Invalid() noexcept { return -1; }
  static util::Result<void> Close(int fd) noexcept {
    if (::close(fd) != 0) return util::Fail(util::Error::FromLastSystemError());
    return {};
  }
};
using UniqueFd = util::Unique<FdTraits>;

util::Error Sys(const std::string& op, const std::string& path) {
  return util::Error::Wrap(op + " " + path, util::Error::FromLastSystemError());
}

}  // namespace

util::Result<std::string> UserTempDirectory() {
  std::string dir = Getenv("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

util::Result<bool> CreatePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    return util::Fail(Sys("mkdir", path));
  }
  // The umask may have taken bits away; nobody but us can reach the
  // directory in between, since it never had more than 0700.
  if (::chmod(path.c_str(), 0700) != 0) return util::Fail(Sys("chmod", path));
  return true;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // removes links, never follows them
}


util::Result<void> WriteWholeFile(const std::string& path, std::string_view data, unsigned perm) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, perm & 07777));
  if (!fd) return util::Fail(Sys("open", path));
  if (::fchmod(fd.get(), perm & 07777) != 0) return util::Fail(Sys("chmod", path));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(Sys("write", path));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (auto closed = fd.Close(); !closed) return util::WrapFail("close " + path, std::move(closed).error());
  return {};
}


}  // namespace os
