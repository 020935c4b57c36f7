#include <windows.h>

#include "os/peer.h"

namespace os {

util::Result<ClientProcess> ClientProcess::Open(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
  if (h == nullptr) return util::Fail(util::Error::FromLastSystemError());
  return ClientProcess(OwnedHandle(h));
}

util::Result<ClientProcess> ClientProcess::OpenPeer(std::uint32_t pid, NativeSocket) { return Open(pid); }

util::Result<OwnedHandle> ClientProcess::Duplicate(std::uint64_t value) const {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(handle_.get(), reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)),
                       GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  return OwnedHandle(copy);
}

}  // namespace os
