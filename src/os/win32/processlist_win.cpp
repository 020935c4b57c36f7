/*
 * Asks the native API for the parent's process id and for a snapshot of the processes. ProcessList
 * first grows a buffer until the snapshot fits, then walks its variable-sized records by their
 * offsets and copies out the fields it needs.
 */
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>

#include "os/win32/processlist_win.h"
#include "os/win32/wide_win.h"

namespace os::win32 {
namespace {

constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);

}  // namespace

util::Result<std::uint32_t> ParentProcessId() {
  PROCESS_BASIC_INFORMATION info{};
  const NTSTATUS status =
      NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &info, sizeof info, nullptr);
  if (status < 0) {
    return util::Fail(util::Error::FromSyscall("NtQueryInformationProcess", RtlNtStatusToDosError(status)));
  }
  return static_cast<std::uint32_t>(info.InheritedFromUniqueProcessId);
}

util::Result<std::vector<ProcessEntry>> ProcessList() {
  // The list may grow between two calls: ask again with the size that the
  // system names, and some room.
  std::vector<std::byte> buf(256 * 1024);
  NTSTATUS status;
  for (int attempt = 0;; ++attempt) {
    ULONG needed = 0;
    status = NtQuerySystemInformation(SystemProcessInformation, buf.data(), static_cast<ULONG>(buf.size()), &needed);
    // At most nine queries: if the last still finds the buffer too small, the mismatch status is
    // negative and is returned as an error below.
    if (status != kStatusInfoLengthMismatch || attempt == 8) break;
    buf.resize(std::max<std::size_t>(buf.size() * 2, needed + 64 * 1024));
  }
  if (status < 0) {
    return util::Fail(util::Error::FromSyscall("NtQuerySystemInformation", RtlNtStatusToDosError(status)));
  }

  const auto* begin = reinterpret_cast<const wchar_t*>(buf.data());
  const auto* end = reinterpret_cast<const wchar_t*>(buf.data() + buf.size());
  std::vector<ProcessEntry> list;
  for (std::size_t offset = 0; offset + sizeof(SYSTEM_PROCESS_INFORMATION) <= buf.size();) {
    SYSTEM_PROCESS_INFORMATION info;
    std::memcpy(&info, buf.data() + offset, sizeof info);
    ProcessEntry e;
    e.pid = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(info.UniqueProcessId));
    e.sessionId = info.SessionId;
    const wchar_t* name = info.ImageName.Buffer;
    const std::size_t length = info.ImageName.Length / sizeof(wchar_t);
    // The name lies in buf itself, so buf must not be resized after the query. Length is in bytes:
    // 22 means 11 characters. A process with no name, or with one that does not lie within the
    // buffer, is still listed, but without its name.
    if (name != nullptr && name >= begin && name <= end && length <= static_cast<std::size_t>(end - name)) {
      e.imageName = FromWide(std::wstring_view(name, length));
    }
    list.push_back(std::move(e));
    if (info.NextEntryOffset == 0) break;
    // The offset counts from the start of this record, not of the buffer.
    offset += info.NextEntryOffset;
  }
  return list;
}

}  // namespace os::win32
