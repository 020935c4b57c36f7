/*
 * Creates a file for writing, or empties an existing one, while others may read it.
 */
#include <windows.h>

#include <utility>

#include "os/outfile.h"
#include "os/win32/wide_win.h"

namespace os {

util::Result<OutputFile> OutputFile::Create(std::string path, unsigned perm) {
  const std::wstring wide = TRY_CTX("open " + path, win32::ToWide(path));
  // Of perm only the bit 0200 counts: 0644 gives a normal file, 0444 a read-only one that this
  // handle can still write.
  const DWORD attributes = (perm & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  OwnedHandle h(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, attributes, nullptr));
  if (!h) return util::Fail(util::Error::FromSyscall("open", path, GetLastError()));
  return OutputFile(std::move(path), std::move(h));
}

}  // namespace os
