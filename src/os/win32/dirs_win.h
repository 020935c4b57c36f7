// Directories opened and judged by handle, and entries opened, deleted and
// renamed relative to a held directory's handle (never by a path that a
// junction could redirect), shared by the socket directory chain
// (fs_win.cpp), the socket file (socket_win.cpp), the exchange directory
// (tempfiles_win.cpp) and the program's place (image_win.cpp).
#pragma once

#include <windows.h>
#include <winternl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/fs.h"
#include "os/handle.h"
#include "util/error.h"

namespace os::win32 {

// Opens the directory itself, never a reparse point's target
// (FILE_FLAG_OPEN_REPARSE_POINT), without sharing deletion, so that it
// cannot be renamed or removed while open. A reparse point is refused:
// "unsafe directory PATH: it is a link (reparse point)"; anything else that
// is not a directory: "mkdir PATH: not a directory".
util::Result<OwnedHandle> OpenDirectoryNoReparse(const std::string& path, DWORD access);

// The owner and DACL of an open file or directory (opened with
// READ_CONTROL), as the judgements take them: entry types other than plain
// and callback allow and deny entries count as granting someone else
// everything. Fails with "read security of PATH: <system text>".
struct Security {
  Trustee owner = Trustee::Other;
  std::optional<std::vector<AccessEntry>> dacl;  // nullopt: no DACL
};
util::Result<Security> ReadSecurity(HANDLE h, const std::string& path);

// Sets the owner (with `owner`) and the protected DACL of the security
// descriptor `sddl` on an open file or directory (opened with WRITE_DAC,
// and WRITE_OWNER for the owner); no inheritance is pushed to what is
// inside. Fails with "set security of PATH: <system text>".
util::Result<void> SetSecurity(HANDLE h, const std::string& path, const wchar_t* sddl, bool owner);

// Creates the directory `path` with the security descriptor `sddl`; one
// that exists already is left as it is. True when it was made here. Fails
// with "mkdir PATH: <system text>".
util::Result<bool> MakeDirectoryWith(const std::string& path, const wchar_t* sddl);

// One directory of a protected chain inside the open directory `parent`,
// dealt with as EnsureProtectedChain deals with each (os/fs.h): created
// with the security descriptor `sddl` (its owner included), or what stands
// there kept when it is ours, given `sddl`'s DACL again when it is ours
// with a loose one, or moved aside (recorded in `moved`) and created anew;
// never followed. Returned held without sharing deletion, with `access`
// beyond what the judgement needs.
util::Result<OwnedHandle> EnsureChainEntry(HANDLE parent, const std::string& path, const wchar_t* sddl, DWORD access,
                                           std::vector<MovedAside>& moved);

// The names in the directory `dir` (FindFirstFileExW over "dir\\*"), "."
// and ".." left out; none for a directory where nothing is found. Fails with
// the system's code when the directory cannot be listed.
util::Result<std::vector<std::wstring>> EntryNames(const std::wstring& dir);

// JudgeDirectory over the owner and DACL of an open directory (opened with
// READ_CONTROL).
util::Result<DirectoryVerdict> JudgeOpenDirectory(HANDLE h, const std::string& path);

// A name as the native calls take it (a counted UTF-16 string pointing into
// `name`, which must outlive it); `name` must hold fewer than 32,768
// characters.
UNICODE_STRING CountedName(const std::wstring& name);

// Opens or creates `name` inside the open directory `dir` with NtCreateFile
// and ObjectAttributes.RootDirectory `dir` (case-insensitive, as Win32
// names are), always with FILE_OPEN_REPARSE_POINT (a link is opened itself,
// never followed), FILE_OPEN_FOR_BACKUP_INTENT and synchronous I/O, plus
// `options`; `sd` is the security of a created entry. Returns the status
// and, on success, the handle in `out`. `attributes` are those of a
// created file (FILE_ATTRIBUTE_READONLY, say).
NTSTATUS OpenRelative(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                      ULONG options, PSECURITY_DESCRIPTOR sd, OwnedHandle& out,
                      ULONG attributes = FILE_ATTRIBUTE_NORMAL);

// OpenRelative of an existing entry; errors: "open PATH: <system text>".
util::Result<OwnedHandle> OpenEntry(HANDLE dir, std::string_view name, const std::string& path, ACCESS_MASK access,
                                    ULONG share);

// True when NtCreateFile's status says nothing stands at the name.
bool NotFound(NTSTATUS status);

// Deletes the entry open as `entry` (opened with DELETE) through its handle
// (FILE_DISPOSITION_INFORMATION); a read-only file's attribute is cleared
// first when the handle may write attributes. Errors: "OP PATH: <text>".
util::Result<void> DeleteOpenEntry(HANDLE entry, std::string_view op, const std::string& path);

// Renames the entry open as `entry` (opened with DELETE) inside its
// directory `dir` to a free name beside it (os::MovedAsideName with a
// random number; FILE_RENAME_INFO relative to `dir`, never replacing
// anything). Returns the new path (`path`'s directory part and the new
// name). Errors: "move aside PATH: <system text>".
util::Result<std::string> MoveAsideOpenEntry(HANDLE entry, HANDLE dir, std::string_view name,
                                             const std::string& path);

}  // namespace os::win32
