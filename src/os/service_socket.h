// Whether the server at the socket path is the service, judged by a client
// before it sends anything: a request carries the program, its arguments
// (which may hold secrets), the working directory and handle values, and
// whoever could make or replace the socket file, or answers on it, would
// read them and answer as the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/fs.h"
#include "os/image.h"
#include "os/native.h"
#include "util/error.h"

namespace os {

// Linux: an entry on the way to the socket, as lstat finds it (never
// followed).
struct PosixPathEntry {
  std::string path;
  std::uint32_t owner = 0;  // st_uid
  std::string ownerName;    // the owner's user name; empty when it has none
  std::uint32_t mode = 0;   // st_mode, the type bits included
};

struct PosixSocketFacts {
  std::uint32_t callerUid = 0;  // the client's effective user id
  // The user id that the socket recorded for the server (SO_PEERCRED);
  // nullopt when it cannot be read.
  std::optional<std::uint32_t> peerUid;
  std::string peerName;
  // "/" and every directory below it down to the socket file's, then the
  // socket file itself.
  std::vector<PosixPathEntry> chain;
};

// Why the server is not the service, or nullopt when it is. A server that
// runs as the caller itself is accepted (a user's own local-daemon gives them
// nothing they do not have). Otherwise the server runs as root, every
// directory of the chain is a directory (not a link) owned by root that
// neither group nor others may write unless it is sticky (as /tmp: nobody
// else may then rename or remove root's entries in it), and the socket file
// is a socket owned by root.
std::optional<std::string> RefusePosixServiceSocket(const PosixSocketFacts& facts);

// A Linux user as the refusals name it: "nobody (uid 65534)", or "uid N"
// without a name.
std::string PosixUserText(std::uint32_t uid, const std::string& name);

// Windows: who runs the server, as far as a standard user can tell
// (SIO_AF_UNIX_GETPEERPID, then the process's token; the token of a
// SYSTEM or another user's process cannot be opened).
enum class PeerRunner {
  Unknown,  // the process or its token cannot be opened
  Caller,   // the client's own user
  System,   // LocalSystem
  Other,    // someone else, named by peerName
};

// Windows: a folder or the socket file with its owner and DACL, as the
// judgement of os/image.h takes them. The socket file's reparsePoint is
// false when its reparse point is an AF_UNIX socket's own
// (IO_REPARSE_TAG_AF_UNIX), true for any other.
struct WindowsPathEntry {
  std::string path;
  std::string ownerName;  // the owner as the system names it (DOMAIN\name or the SID)
  SecuredObject object;
};

struct WindowsSocketFacts {
  PeerRunner peer = PeerRunner::Unknown;
  std::string peerName;
  // The drive's root and every folder below it down to the socket file's,
  // then the socket file itself.
  std::vector<WindowsPathEntry> chain;
};

// Why the server is not the service, or nullopt when it is. A server of
// the caller's own user is accepted; one that runs as another user (not
// SYSTEM) is refused. Otherwise (SYSTEM, or a process the caller may not
// look into) it is judged by the chain: the socket file is owned by SYSTEM
// or Administrators, and the file and every folder are ones that only
// SYSTEM, Administrators and TrustedInstaller can replace
// (OnlyTrustedCanChange in the place ChainPlace::Above: owner, DACL, no
// other reparse point; the drive's root is the system's, owned by
// TrustedInstaller).
std::optional<std::string> RefuseWindowsServiceSocket(const WindowsSocketFacts& facts);

// The text of a refusal of the socket `path`: "refuse to send to the
// socket PATH (owner OWNER): REASON".
std::string ServiceSocketRefusal(const std::string& path, const std::string& owner, const std::string& reason);

// Confirms, for a connected client socket, that the server at `path` is
// the service (the judgement above with the facts as the system gives
// them); fails with ServiceSocketRefusal otherwise, or when the facts
// cannot be read. Nothing is sent or read on the socket.
util::Result<void> ConfirmServiceSocket(NativeSocket socket, const std::string& path);

}  // namespace os
