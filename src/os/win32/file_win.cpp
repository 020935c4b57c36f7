#include <windows.h>
#include <winioctl.h>
#include <winternl.h>
#include <psapi.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "os/system_error.h"
#include "os/win32/dirs_win.h"
#include "os/file.h"
#include "os/win32/file_win.h"
#include "os/win32/unique_win.h"
#include "os/win32/wide_win.h"
#include "util/scope.h"

// ntdll (imported already): whether two views map one file, as the loader
// itself asks it. STATUS_SUCCESS when they do, STATUS_NOT_SAME_DEVICE when not.
extern "C" NTSTATUS NTAPI NtAreMappedFilesTheSame(PVOID File1MappedAsAnImage, PVOID File2MappedAsFile);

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

// The NT name of the file that the view at `base` maps ("\Device\HarddiskVolume3\...").
// For an image it follows renames of the file.
util::Result<std::wstring> mappedNameOf(void* base) {
  std::vector<wchar_t> buf(MAX_PATH);
  while (true) {
    const DWORD n = GetMappedFileNameW(GetCurrentProcess(), base, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return util::Fail(util::Error::FromSyscall("GetMappedFileNameW", GetLastError()));
    // A name that fills the buffer may have been cut short.
    if (n + 1 < buf.size()) return std::wstring(buf.data(), n);
    if (buf.size() >= 65536) return util::Fail(util::Error::FromSyscall("GetMappedFileNameW", ERROR_FILENAME_EXCED_RANGE));
    buf.resize(buf.size() * 2);
  }
}

// Opens an NT name for reading, sharing reading only: nobody may write,
// rename or delete the file while it is open.
util::Result<OwnedHandle> openNtName(const std::wstring& name) {
  if (name.size() * sizeof(wchar_t) > 0xfffe) {
    return util::Fail(util::Error::FromSyscall("open", win32::FromWide(name), ERROR_FILENAME_EXCED_RANGE));
  }
  UNICODE_STRING text = win32::CountedName(name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status = NtOpenFile(&h, FILE_GENERIC_READ, &attributes, &io, FILE_SHARE_READ,
                                     FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE);
  if (status < 0) {
    return util::Fail(util::Error::FromSyscall("open", win32::FromWide(name), RtlNtStatusToDosError(status)));
  }
  return OwnedHandle(h);
}

// Whether the open file `h` is the file of the image mapped at `image`: a
// view of it and the image are views of one file.
util::Result<bool> isImageFile(HANDLE h, void* image) {
  const win32::UniqueHandle mapping(CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) return util::Fail(util::Error::FromSyscall("CreateFileMappingW", GetLastError()));
  void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 1);
  if (view == nullptr) return util::Fail(util::Error::FromSyscall("MapViewOfFile", GetLastError()));
  auto unmap = util::scope_exit([&] { UnmapViewOfFile(view); });
  return NtAreMappedFilesTheSame(image, view) == 0;
}

// The file of the image this process runs, opened, and its path.
util::Result<std::pair<std::string, OwnedHandle>> openRunningImage() {
  void* image = GetModuleHandleW(nullptr);
  const std::wstring before = TRY(mappedNameOf(image));
  OwnedHandle h = TRY(openNtName(before));
  // Once open, the file can no longer be renamed; a rename before the open
  // shows in the image's name.
  if (TRY(mappedNameOf(image)) != before) return util::Fail("it was renamed while it was opened");
  if (!TRY(isImageFile(h.get(), image))) return util::Fail("the opened file is not the image this process runs");
  const util::Result<std::wstring> final = win32::FinalPathOf(h.get());
  return std::pair{win32::FromWide(final ? *final : before), std::move(h)};
}

}  // namespace

util::Result<File> File::OpenRunningExecutable() {
  auto [name, handle] = TRY_CTX("open running executable", openRunningImage());
  return File(std::move(name), std::move(handle));
}

util::Result<File> File::Open(std::string path, Share share) {
  auto wide = win32::ToWide(path);
  if (!wide) return util::Fail(pathError("open", path, std::move(wide).error()));
  OwnedHandle h(
      CreateFileW(wide->c_str(), GENERIC_READ, shareMode(share), nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return util::Fail(util::Error::FromSyscall("open", path, GetLastError()));
  return File(std::move(path), std::move(h));
}

util::Result<File> File::OpenRegular(std::string path, Share share, const std::optional<FileSystemCaller>& as) {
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
  file.resolvedAs_ = as;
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
