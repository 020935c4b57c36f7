// The client process of a run request, out of which its handles are taken.
#pragma once

#include <cstdint>

#include "os/handle.h"
#include "os/native.h"
#include "util/error.h"

namespace os {

class ClientProcess {
 public:
  explicit ClientProcess(OwnedHandle handle) : handle_(std::move(handle)) {}

  // Opens the process `pid` that is the peer of `connection`.
  // Windows: OpenProcess with PROCESS_DUP_HANDLE only. Linux: the pidfd that
  // the kernel keeps for the connection's peer (SO_PEERPIDFD), so a reused
  // process id can never stand for another process; it must belong to `pid`.
  static util::Result<ClientProcess> OpenPeer(std::uint32_t pid, NativeSocket connection);
  // Opens a process by id (Windows OpenProcess; Linux pidfd_open). For tests
  // and for callers without a connection.
  static util::Result<ClientProcess> Open(std::uint32_t pid);

  // A copy, in this process, of the client's handle `value`: inheritable,
  // with the same access (Windows DuplicateHandle); a new descriptor with
  // close-on-exec set (Linux pidfd_getfd).
  util::Result<OwnedHandle> Duplicate(std::uint64_t value) const;

  util::Result<void> Close() { return handle_.Close(); }

 private:
  OwnedHandle handle_;
};

}  // namespace os
