#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "os/system_error.h"
#include "os/file.h"
#include "os/win32/file_win.h"
#include "os/win32/wide_win.h"

namespace os {

namespace {

util::Error pathError(std::string_view op, const std::string& path, util::Error cause) {
  return util::Error::Wrap(std::string(op) + " " + path, std::move(cause));
}

// The open file lies on another machine's volume (reached through a link,
// a mapped drive or a redirector): its volume's device is a network file
// system or marked remote. A volume that cannot be asked counts as remote.
bool onRemoteVolume(HANDLE h) {
  constexpr ULONG kRemoteDevice = 0x10;  // FILE_REMOTE_DEVICE
  IO_STATUS_BLOCK io{};
  FILE_FS_DEVICE_INFORMATION info{};
  if (NtQueryVolumeInformationFile(h, &io, &info, sizeof info, FileFsDeviceInformation) < 0) return true;
  return info.DeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM || (info.Characteristics & kRemoteDevice) != 0;
}

DWORD shareMode(File::Share share) {
  return share == File::Share::Read ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
}

}  // namespace

util::Result<File> File::Open(std::string path, Share share) {
  auto wide = win32::ToWide(path);
  if (!wide) return util::Fail(pathError("open", path, std::move(wide).error()));
  OwnedHandle h(
      CreateFileW(wide->c_str(), GENERIC_READ, shareMode(share), nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return util::Fail(util::Error::FromSyscall("open", path, GetLastError()));
  return File(std::move(path), std::move(h));
}

util::Result<File> File::OpenRegular(std::string path, Share share) {
  auto wide = win32::ToWide(path);
  if (!wide) return util::Fail(pathError("convert", path + " to utf16", std::move(wide).error()));
  OwnedHandle h(CreateFileW(wide->c_str(), GENERIC_READ, shareMode(share), nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!h) return util::Fail(util::Error::FromSyscall("open", path, GetLastError()));
  File file(std::move(path), std::move(h));
  if (GetFileType(file.Handle()) != FILE_TYPE_DISK) {
    return util::Fail(util::Error::New("open " + file.Name() + ": not a regular file"));
  }
  if (onRemoteVolume(file.Handle())) {
    return util::Fail(util::Error::New("open " + file.Name() + ": not a file on a local volume"));
  }
  return file;
}

util::Result<std::size_t> File::Read(std::span<std::byte> buffer) {
  // ReadFile takes a 32-bit count; a shorter read is a valid answer.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), DWORD{1} << 30));
  DWORD got = 0;
  if (!ReadFile(Handle(), buffer.data(), want, &got, nullptr)) {
    // The writer of a pipe has closed its end: that is the end of the data.
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return util::Fail(util::Error::FromSyscall("read", name_, GetLastError()));
  }
  return static_cast<std::size_t>(got);
}

util::Result<std::int64_t> File::Seek(std::int64_t offset, Whence whence) {
  const DWORD how = whence == Whence::Begin ? FILE_BEGIN : whence == Whence::Current ? FILE_CURRENT : FILE_END;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER pos;
  if (!SetFilePointerEx(Handle(), distance, &pos, how)) {
    return util::Fail(util::Error::FromSyscall("seek", name_, GetLastError()));
  }
  return static_cast<std::int64_t>(pos.QuadPart);
}

namespace win32 {

util::Result<std::wstring> FinalPathOf(HANDLE h) {
  std::vector<wchar_t> buf(MAX_PATH);
  while (true) {
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return util::Fail(util::Error::FromLastSystemError());
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(n + 1);
  }
}

}  // namespace win32

util::Result<std::string> File::FinalPath() const { return win32::FromWide(TRY(win32::FinalPathOf(Handle()))); }

}  // namespace os
