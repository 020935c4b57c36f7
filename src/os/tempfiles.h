// The files of one exchange with another instance of the program: a private
// directory in the user's temporary-files directory, whole-file writes (the
// reads are os::ReadTextFile), and the removal of a directory tree.
#pragma once

#include <string>
#include <string_view>

#include "os/file.h"  // ReadTextFile
#include "os/fs.h"
#include "util/error.h"

namespace os {

// The user's temporary-files directory, without a trailing separator unless
// it is a root.
// Windows: GetTempPathW (TMP, TEMP, USERPROFILE, the Windows directory),
// its trailing backslash removed unless it is a drive root ("C:\").
// Linux: TMPDIR when set and not empty, else /tmp.
util::Result<std::string> UserTempDirectory();

// Creates the directory `path` (its parent must exist) so that no other
// local user can list, read, add, replace or remove anything in it; true
// when it was created, false (and nothing changed) when something already
// stands at `path`, a link included.
// Windows: CreateDirectoryW with a protected DACL that grants full control
// to the calling user, SYSTEM and Administrators, inherited by everything
// created inside, and nothing inherited from the parent. Linux: mkdir, mode
// exactly 0700 whatever the umask.
util::Result<bool> CreatePrivateDirectory(const std::string& path);

// Removes `path` with everything in it. Links inside are removed, never
// followed. Errors are ignored.
void RemoveTree(const std::string& path);

// Writes `data` to the file at `path`, created or emptied first. `perm` is a
// Unix permission number (0600, 0644): Linux: the file's mode, exactly,
// whatever the umask; a link at `path` is not followed (the open fails).
// Windows: without the owner's write bit (0200) a new file is read-only,
// otherwise an ordinary file.
// Errors: "open <path>: <system text>", "write <path>: <system text>".
util::Result<void> WriteWholeFile(const std::string& path, std::string_view data, unsigned perm);

// The exchange directory as the elevated instance sees it. The instance
// runs with full rights and is told by its command line where to read and
// write, so it works only inside one directory that the calling user made
// for the call, reached without following any link, and only on entries of
// that directory.
class ExchangeDirectory {
 public:
  // Opens `path`, every component without following a link, and checks it
  // is private to the calling user. Linux: openat(O_DIRECTORY | O_NOFOLLOW)
  // from "/"; the directory must be owned by the calling user (PKEXEC_UID,
  // which pkexec sets, else the real user id) and not writable by group or
  // others. Windows: each component opened with
  // FILE_FLAG_OPEN_REPARSE_POINT and held without shared deletion; a
  // reparse point is refused (its DACL is the caller's protected one,
  // CreatePrivateDirectory; it is not judged here).
  // Errors: "unsafe directory PATH: <why>", "open PATH: <system text>".
  static util::Result<ExchangeDirectory> Open(const std::string& path);

  const std::string& Path() const { return dir_.Path(); }

  // The whole content of the regular file `name`, opened without following
  // a link and without waiting (a FIFO or device is refused, never read):
  // "open PATH: not a regular file".
  util::Result<std::string> ReadFile(std::string_view name) const;

  // Writes `data` to a new file `name` (whatever stood there, a link
  // included, is removed first, and the file is created exclusively, so no
  // link of any kind is written through); `perm` as for WriteWholeFile.
  util::Result<void> WriteFile(std::string_view name, std::string_view data, unsigned perm) const;

 private:
  explicit ExchangeDirectory(HeldDirectory dir) : dir_(std::move(dir)) {}
  // The path of the entry `name`, for messages and Windows calls.
  std::string PathOf(std::string_view name) const;
  // The platform half of ReadFile: the entry opened and checked.
  util::Result<OwnedHandle> OpenEntryForReading(const std::string& path, std::string_view name) const;
  HeldDirectory dir_;
};

}  // namespace os
