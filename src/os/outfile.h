// Files opened for writing by path, such as the installed copy of the
// program. Errors name the operation and the path, then the system's
// message: "open C:\x\tolvane-runas.exe: <system text>".
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "os/handle.h"
#include "util/error.h"

namespace os {

class OutputFile {
 public:
  // Opens `path` for writing only, creating it when missing and emptying it
  // when present. `perm` is a Unix permission number: Linux: the file's
  // mode, exactly (set after the open: the umask does not apply); Windows: without the owner's write bit
  // (0200) a new file is read-only, otherwise an ordinary file. The handle
  // is not inherited; others may read the file while it is open.
  static util::Result<OutputFile> Create(std::string path, unsigned perm);

  OutputFile() = default;
  // Closes the file if still open (the owner's destructor); an error of
  // that close is ignored.
  OutputFile(OutputFile&&) noexcept = default;
  OutputFile& operator=(OutputFile&&) noexcept = default;

  const std::string& Name() const { return name_; }
  bool IsOpen() const { return handle_.valid(); }

  // Writes all of `data`. Fails with "write NAME: <system text>".
  util::Result<void> Write(std::span<const std::byte> data);

  // Closes the file; the object is empty afterwards, whatever the result.
  // Fails with "close NAME: <system text>".
  util::Result<void> Close();

 private:
  OutputFile(std::string name, OwnedHandle handle) : name_(std::move(name)), handle_(std::move(handle)) {}

  std::string name_;
  OwnedHandle handle_;
};

}  // namespace os
