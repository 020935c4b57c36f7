#include <winsock2.h>
#include <windows.h>

#include "os/socket.h"

#include <algorithm>
#include "os/handle.h"
#include "os/win32/token_win.h"
#include "os/win32/wide_win.h"

namespace os {

util::Result<bool> WaitSocketReadable(NativeSocket socket, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket);
  p.events = POLLRDNORM;
  const int ready = WSAPoll(&p, 1, static_cast<INT>(std::clamp<std::int64_t>(timeout.count(), 0, INT32_MAX)));
  if (ready == SOCKET_ERROR) return util::Fail(util::Error::FromSystem(static_cast<std::uint32_t>(WSAGetLastError())));
  return ready > 0;
}

namespace {
// _WSAIOR(IOC_VENDOR, 256) from afunix.h.
constexpr DWORD kSioAfUnixGetPeerPid = 0x58000100;
}  // namespace

util::Result<std::uint32_t> PeerProcessId(NativeSocket socket) {
  ULONG pid = 0;
  DWORD bytes = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket), kSioAfUnixGetPeerPid, nullptr, 0, &pid, sizeof pid, &bytes, nullptr,
               nullptr) != 0) {
    return util::Fail(util::Error::FromSystem(static_cast<util::SystemCode>(WSAGetLastError())));
  }
  return static_cast<std::uint32_t>(pid);
}

util::Result<PeerAccount> PeerUser(NativeSocket, std::uint32_t pid) {
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.get() == nullptr) return util::Fail(util::Error::FromLastSystemError());
  const win32::TokenAccount account = TRY(win32::ProcessUser(process.get(), true));
  return PeerAccount{win32::FromWide(account.sid), win32::FromWide(account.name)};
}

util::Result<std::string> PeerUserId(NativeSocket, std::uint32_t pid) {
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.get() == nullptr) return util::Fail(util::Error::FromLastSystemError());
  const win32::TokenAccount account = TRY(win32::ProcessUser(process.get(), false));
  return win32::FromWide(account.sid);
}

void RemoveStalePath(const HeldDirectory& dir, std::string_view name) {
  // The directory and those above it are held without shared deletion, so
  // the path names the entry in the directory that was judged.
  auto wide = win32::ToWide(dir.EntryPath(name));
  if (!wide) return;
  const wchar_t* p = wide->c_str();
  // DeleteFileW and RemoveDirectoryW act on a reparse point itself, never on
  // its target.
  if (DeleteFileW(p) || RemoveDirectoryW(p)) return;
  const DWORD attrs = GetFileAttributesW(p);
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  if ((attrs & FILE_ATTRIBUTE_READONLY) == 0 || (attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return;
  }
  if (SetFileAttributesW(p, attrs & ~FILE_ATTRIBUTE_READONLY)) (void)DeleteFileW(p);
}

util::Result<void> MakeSocketFileConnectable(const HeldDirectory&, std::string_view) { return {}; }

}  // namespace os
