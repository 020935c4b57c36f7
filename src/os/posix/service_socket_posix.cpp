#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "os/launch.h"
#include "os/posix/users_posix.h"
#include "os/service_socket.h"

namespace os {
namespace {

// "/", "/a", "/a/b", ... down to `path` itself, empty components skipped.
std::vector<std::string> pathsDown(const std::string& path) {
  std::vector<std::string> out{"/"};
  std::string at;
  for (std::size_t from = 0; from < path.size();) {
    const std::size_t slash = path.find('/', from);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > from) {
      at += "/" + path.substr(from, end - from);
      out.push_back(at);
    }
    from = end + 1;
  }
  return out;
}

}  // namespace

util::Result<void> ConfirmServiceSocket(NativeSocket socket, const std::string& path) {
  PosixSocketFacts facts;
  facts.callerUid = ::geteuid();
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    facts.peerUid = cred.uid;
    facts.peerName = posix::UserName(cred.uid);
  }
  // The caller's own server is accepted whatever the path (the judgement
  // would accept it too); the path need not be looked at.
  if (facts.peerUid == facts.callerUid) return {};
  const std::string absolute = AbsolutePath(path).value_or(path);
  std::string owner = "unknown";
  for (const std::string& p : pathsDown(absolute)) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
      const util::Error why = util::Error::FromSyscall("lstat", p, errno);
      return util::Fail(ServiceSocketRefusal(path, owner, why.Message()));
    }
    facts.chain.push_back({p, st.st_uid, posix::UserName(st.st_uid), st.st_mode});
  }
  const PosixPathEntry& file = facts.chain.back();
  owner = PosixUserText(file.owner, file.ownerName);
  if (auto refused = RefusePosixServiceSocket(facts)) return util::Fail(ServiceSocketRefusal(path, owner, *refused));
  return {};
}

}  // namespace os
