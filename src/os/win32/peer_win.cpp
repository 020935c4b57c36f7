#include <windows.h>

#include "os/peer.h"

namespace os {

HandleStyle NativeHandleStyle() { return HandleStyle::Windows; }

ProcessTime ProcessClockNow() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return ProcessTimeFromFileTime(now.dwLowDateTime, now.dwHighDateTime);
}

util::Result<ClientProcess> ClientProcess::Open(std::uint32_t pid) {
  // Whether it has ended (ConfirmPeer) needs PROCESS_QUERY_LIMITED_INFORMATION.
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
  if (!connected_.peer) return util::Fail(util::Error::New(std::string(kNotAPeer)));
  // The handle was opened right after the accept read the id, and an open
  // handle keeps a process's id from being given to another: it stands for
  // the process that connected, whatever the clock did meanwhile (creation
  // times are not compared). What is left to tell is whether it still runs.
  // An exit code of STILL_ACTIVE may also be a real one; DuplicateHandle
  // then fails on the process's closed handle table.
  DWORD code = 0;
  if (!GetExitCodeProcess(handle_.get(), &code)) return util::Fail(util::Error::FromLastSystemError());
  if (code != STILL_ACTIVE) return util::Fail(util::Error::New("it has ended"));
  return {};
}

util::Result<OwnedHandle> ClientProcess::Duplicate(std::uint64_t value) const {
  if (KindOfHandleValue(value, HandleStyle::Windows) != HandleValueKind::Handle) {
    return util::Fail(util::Error::New(NoHandleReason(value, HandleStyle::Windows)));
  }
  HANDLE copy = nullptr;
  if (!DuplicateHandle(handle_.get(), reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)),
                       GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  return OwnedHandle(copy);
}

// Windows takes the copy here: closing a handle never waits on its file.
util::Result<LentHandle> ClientProcess::Lend(std::uint64_t value) const {
  return LentHandle(TRY(Duplicate(value)));
}

util::Result<OwnedHandle> ClientProcess::TakeLocalSocket(std::uint64_t value) const { return Duplicate(value); }

}  // namespace os
