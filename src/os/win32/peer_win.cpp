#include <windows.h>

#include "os/peer.h"

namespace os {

ProcessTime ProcessClockNow() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return ProcessTimeFromFileTime(now.dwLowDateTime, now.dwHighDateTime);
}

util::Result<ClientProcess> ClientProcess::Open(std::uint32_t pid) {
  // The creation time (ConfirmPeer) needs PROCESS_QUERY_LIMITED_INFORMATION.
  HANDLE h = OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return util::Fail(util::Error::FromLastSystemError());
  return ClientProcess(OwnedHandle(h), {});
}

util::Result<ClientProcess> ClientProcess::OpenPeer(std::uint32_t pid, NativeSocket connection,
                                                    ProcessTime acceptedAt) {
  return OpenPeerByProcessId(pid, connection, acceptedAt);
}

util::Result<ClientProcess> ClientProcess::OpenPeerByProcessId(std::uint32_t pid, NativeSocket,
                                                               ProcessTime acceptedAt) {
  ClientProcess process = TRY(Open(pid));
  process.connected_ = {true, pid, acceptedAt, 0, 0};
  return process;
}

util::Result<void> ClientProcess::ConfirmPeer() const {
  if (!connected_.peer) return util::Fail(util::Error::New("not opened as the peer of a connection"));
  // The id was read at accept; the handle may stand for a process that was
  // given the same id after the client ended. That one was created later.
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(handle_.get(), &created, &exited, &kernel, &user)) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  if (!StartedBy(ProcessTimeFromFileTime(created.dwLowDateTime, created.dwHighDateTime), connected_.acceptedAt)) {
    return util::Fail(util::Error::New("it started after the connection was accepted"));
  }
  return {};
}

util::Result<OwnedHandle> ClientProcess::Duplicate(std::uint64_t value) const {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(handle_.get(), reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)),
                       GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  return OwnedHandle(copy);
}

}  // namespace os
