#include <windows.h>

#include <utility>

#include "os/outfile.h"
#include "os/win32/wide_win.h"

namespace os {
namespace {

HANDLE AsHandle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

}  // namespace

util::Result<OutputFile> OutputFile::Create(std::string path, unsigned perm) {
  const std::wstring wide = TRY_CTX("open " + path, win32::ToWide(path));
  const DWORD attributes = (perm & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  const HANDLE h =
      CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return util::Fail(util::Error::FromSyscall("open", path, GetLastError()));
  return OutputFile(std::move(path), reinterpret_cast<std::intptr_t>(h));
}



util::Result<void> OutputFile::Close() {
  const std::intptr_t native = std::exchange(native_, kInvalid);
  if (native == kInvalid) return {};
  if (!CloseHandle(AsHandle(native))) return util::Fail(util::Error::FromSyscall("close", name_, GetLastError()));
  return {};
}

}  // namespace os
