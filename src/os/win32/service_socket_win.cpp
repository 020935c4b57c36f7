#include <windows.h>
#include <aclapi.h>

#include <string>
#include <vector>

#include "os/launch.h"
#include "os/service_socket.h"
#include "os/socket.h"
#include "os/win32/dirs_win.h"
#include "os/win32/token_win.h"
#include "os/win32/unique_win.h"
#include "os/win32/wide_win.h"

namespace os {
namespace {

// The reparse tag of an AF_UNIX socket file (ntifs.h).
constexpr DWORD kAfUnixReparseTag = 0x80000023;

// The drive's root ("C:\", or "\\server\share\") and every folder below it
// down to `path` itself.
std::vector<std::wstring> pathsDown(const std::wstring& path) {
  std::size_t rootEnd = 0;
  if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') {
    rootEnd = 3;
  } else if (path.starts_with(L"\\\\")) {
    const std::size_t server = path.find(L'\\', 2);
    const std::size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
    rootEnd = share == std::wstring::npos ? path.size() : share + 1;
  }
  std::vector<std::wstring> out;
  if (rootEnd > 0) out.push_back(path.substr(0, rootEnd));
  for (std::size_t at = path.find(L'\\', rootEnd); at != std::wstring::npos; at = path.find(L'\\', at + 1)) {
    if (at > rootEnd) out.push_back(path.substr(0, at));
  }
  if (out.empty() || out.back() != path) out.push_back(path);
  return out;
}

// The entry itself (never a reparse point's target), as the judgement
// takes it, with its owner's name.
util::Result<WindowsPathEntry> entryOf(const std::wstring& wide, bool socketFile) {
  const std::string path = win32::FromWide(wide);
  const OwnedHandle h(CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return util::Fail(util::Error::FromSyscall("open", path, GetLastError()));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return util::Fail(util::Error::FromSyscall("stat", path, GetLastError()));
  }
  auto security = win32::ReadSecurity(h.get(), path);
  if (!security) return util::Fail(std::move(security).error());
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring ownerName = L"an unknown account";
  if (GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) ==
      ERROR_SUCCESS) {
    const win32::UniqueLocal held(sd);
    ownerName = win32::AccountText(owner);
  }
  bool reparse = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (socketFile && reparse && tag.ReparseTag == kAfUnixReparseTag) reparse = false;
  WindowsPathEntry entry{path, win32::FromWide(ownerName), SecuredObject{}};
  entry.object.owner = security->owner;
  entry.object.dacl = std::move(security->dacl);
  entry.object.reparsePoint = reparse;
  return entry;
}

// Who runs the process at the other end of `socket`, as far as this
// process may look: the token of a SYSTEM process or of another user's
// cannot be opened by a standard user.
PeerRunner peerRunner(NativeSocket socket, std::string& name) {
  const auto pid = PeerProcessId(socket);
  if (!pid) return PeerRunner::Unknown;
  const OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!process) return PeerRunner::Unknown;
  const auto peer = win32::ProcessUser(process.get(), true);
  const auto self = win32::ProcessUser(GetCurrentProcess(), false);
  if (!peer || !self) return PeerRunner::Unknown;
  if (peer->sid == self->sid) return PeerRunner::Caller;
  if (peer->sid == L"S-1-5-18") return PeerRunner::System;
  name = win32::FromWide(peer->name.empty() ? peer->sid : peer->name);
  return PeerRunner::Other;
}

}  // namespace

util::Result<void> ConfirmServiceSocket(NativeSocket socket, const std::string& path) {
  WindowsSocketFacts facts;
  facts.peer = peerRunner(socket, facts.peerName);
  // The caller's own server is accepted whatever the path (the judgement
  // would accept it too); the path need not be looked at.
  if (facts.peer == PeerRunner::Caller) return {};
  const std::string absolute = AbsolutePath(path).value_or(path);
  const std::wstring wide = TRY_CTX(ServiceSocketRefusal(path, "unknown", "bad path"), win32::ToWide(absolute));
  const std::vector<std::wstring> chain = pathsDown(wide);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto entry = entryOf(chain[i], i + 1 == chain.size());
    if (!entry) return util::Fail(ServiceSocketRefusal(path, "unknown", entry.error().Message()));
    facts.chain.push_back(std::move(*entry));
  }
  if (auto refused = RefuseWindowsServiceSocket(facts)) {
    return util::Fail(ServiceSocketRefusal(path, facts.chain.back().ownerName, *refused));
  }
  return {};
}

}  // namespace os
