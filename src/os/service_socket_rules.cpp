// The judgements of service_socket.h, which need nothing of the platform.
#include "os/service_socket.h"

#include "os/image.h"

namespace os {
namespace {

constexpr std::uint32_t kTypeBits = 0170000;
constexpr std::uint32_t kDirectoryType = 0040000;
constexpr std::uint32_t kLinkType = 0120000;
constexpr std::uint32_t kSocketType = 0140000;

}  // namespace

std::string PosixUserText(std::uint32_t uid, const std::string& name) {
  const std::string id = "uid " + std::to_string(uid);
  return name.empty() ? id : name + " (" + id + ")";
}

std::optional<std::string> RefusePosixServiceSocket(const PosixSocketFacts& facts) {
  if (!facts.peerUid) return "the server's user cannot be read";
  if (*facts.peerUid == facts.callerUid) return std::nullopt;
  if (*facts.peerUid != 0) return "the server runs as " + PosixUserText(*facts.peerUid, facts.peerName) + ", not as root";
  if (facts.chain.empty()) return "no path to the socket";
  for (std::size_t i = 0; i < facts.chain.size(); ++i) {
    const PosixPathEntry& e = facts.chain[i];
    const bool last = i + 1 == facts.chain.size();
    const std::uint32_t type = e.mode & kTypeBits;
    if (type == kLinkType) return e.path + " is a symbolic link";
    if (last && type != kSocketType) return e.path + " is not a socket";
    if (!last && type != kDirectoryType) return e.path + " is not a directory";
    if (e.owner != 0) return e.path + " is owned by " + PosixUserText(e.owner, e.ownerName) + ", not by root";
    if (!last && !PosixDirectoryOnlyRoot(e.owner, e.mode, false)) {
      return e.path + " is writable by group or others";
    }
  }
  return std::nullopt;
}

std::optional<std::string> RefuseWindowsServiceSocket(const WindowsSocketFacts& facts) {
  if (facts.peer == PeerRunner::Caller) return std::nullopt;
  if (facts.peer == PeerRunner::Other) return "the server runs as " + facts.peerName + ", not as SYSTEM";
  if (facts.chain.empty()) return "no path to the socket";
  const WindowsPathEntry& socket = facts.chain.back();
  if (socket.object.owner != Trustee::System && socket.object.owner != Trustee::Administrators) {
    return socket.path + " is owned by " + socket.ownerName + ", not by SYSTEM or Administrators";
  }
  for (const WindowsPathEntry& e : facts.chain) {
    if (e.object.reparsePoint) return e.path + " is a link (reparse point)";
    if (!OnlyTrustedCanChange(e.object, ChainPlace::Above)) {
      const bool trustedOwner = e.object.owner == Trustee::System || e.object.owner == Trustee::Administrators ||
                                e.object.owner == Trustee::TrustedInstaller;
      if (!trustedOwner) return e.path + " is owned by " + e.ownerName + ", not by SYSTEM or Administrators";
      return e.path + " may be replaced by others than SYSTEM and Administrators";
    }
  }
  return std::nullopt;
}

std::string ServiceSocketRefusal(const std::string& path, const std::string& owner, const std::string& reason) {
  return "refuse to send to the socket " + path + " (owner " + owner + "): " + reason;
}

}  // namespace os
