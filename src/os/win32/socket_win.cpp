#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "os/socket.h"

#include <algorithm>
#include "os/handle.h"
#include "os/win32/dirs_win.h"
#include "os/win32/unique_win.h"
#include "os/win32/token_win.h"
#include "os/win32/wide_win.h"

namespace os {

namespace {

util::Result<bool> waitSocket(NativeSocket socket, SHORT events, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket);
  p.events = events;
  const int ready = WSAPoll(&p, 1, static_cast<INT>(std::clamp<std::int64_t>(timeout.count(), 0, INT32_MAX)));
  if (ready == SOCKET_ERROR) return util::Fail(util::Error::FromSystem(static_cast<std::uint32_t>(WSAGetLastError())));
  return ready > 0;
}

}  // namespace

util::Result<bool> WaitSocketReadable(NativeSocket socket, std::chrono::milliseconds timeout) {
  return waitSocket(socket, POLLRDNORM, timeout);
}

util::Result<bool> WaitSocketWritable(NativeSocket socket, std::chrono::milliseconds timeout) {
  return waitSocket(socket, POLLWRNORM, timeout);
}

std::optional<NativeSocket> AcceptWaiting(NativeSocket listener) {
  const SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::nullopt;
  return static_cast<NativeSocket>(s);
}

void CloseSocketSilent(NativeSocket socket) { closesocket(static_cast<SOCKET>(socket)); }

bool PeerHasGone(NativeSocket socket) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket);
  p.events = POLLRDNORM;
  if (WSAPoll(&p, 1, 0) != 1 || (p.revents & (POLLRDNORM | POLLHUP)) == 0) return false;
  char byte;
  return recv(static_cast<SOCKET>(socket), &byte, 1, MSG_PEEK) == 0;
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
  // Limited query access is all that OpenProcessToken needs, and it is granted for more processes
  // than full query access.
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.get() == nullptr) return util::Fail(util::Error::FromLastSystemError());
  const win32::TokenAccount account = TRY(win32::ProcessUser(process.get(), true));
  return PeerAccount{win32::FromWide(account.sid), win32::FromWide(account.name)};
}

// Takes the same way as PeerUser but skips the account name, which spares the LookupAccountSidW
// call and its possible trip to a domain controller.
util::Result<std::string> PeerUserId(NativeSocket, std::uint32_t pid) {
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.get() == nullptr) return util::Fail(util::Error::FromLastSystemError());
  const win32::TokenAccount account = TRY(win32::ProcessUser(process.get(), false));
  return win32::FromWide(account.sid);
}

std::optional<MovedAside> RemoveStalePath(const HeldDirectory& dir, std::string_view name) {
  // Opened relative to the held directory as a reparse point: a link is
  // deleted or moved itself, never its target.
  const std::string path = dir.EntryPath(name);
  auto entry = win32::OpenEntry(dir.Native(), name, path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!entry) return std::nullopt;
  // Deletion happens at the close; a directory with entries refuses it.
  if (win32::DeleteOpenEntry(entry->get(), "remove", path)) {
    entry->reset();
    // Opening the name again shows whether the deletion took effect: a failed open is taken as
    // gone, while an entry that still opens is moved aside below.
    entry = win32::OpenEntry(dir.Native(), name, path, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!entry) return std::nullopt;
  }
  auto moved = win32::MoveAsideOpenEntry(entry->get(), dir.Native(), name, path);
  if (!moved) return std::nullopt;
  return MovedAside{path, std::move(*moved), "it could not be removed"};
}

util::Result<void> MakeSocketFileConnectable(const HeldDirectory& dir, std::string_view name) {
  const std::string path = dir.EntryPath(name);
  // An AF_UNIX socket file is a reparse point: opened as one, relative to
  // the held directory, so neither a link nor a renamed folder is followed.
  const OwnedHandle file = TRY_CTX("make " + path + " connectable",
                                   win32::OpenEntry(dir.Native(), name, path, READ_CONTROL | WRITE_DAC,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring sddl = TRY(win32::ToWide(kSocketFileSddl));
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return util::Fail(util::Error::FromSyscall("set security of", path, GetLastError()));
  }
  // The DACL pointer read below points into this descriptor, so the owner has to outlive the
  // SetSecurityInfo call.
  const win32::UniqueLocal held(sd);
  PACL dacl = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  // The protected flag cuts off entries inherited from the folder, leaving just those of
  // kSocketFileSddl. Owner, group and SACL are null because the flags do not select them.
  const DWORD e = SetSecurityInfo(file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr);
  if (e != ERROR_SUCCESS) return util::Fail(util::Error::FromSyscall("set security of", path, e));
  return {};
}

}  // namespace os
