// Directories that a privileged process may trust: owned by the system's
// administrators and writable by nobody else, so an unprivileged user can
// neither plant links in them nor replace what the process puts there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/handle.h"
#include "util/error.h"

namespace os {

// A directory that was checked and is held open, so that what is done in
// it afterwards happens in that very directory, whatever is renamed or
// linked meanwhile. Linux: an O_DIRECTORY descriptor of it. Windows: a
// handle of it and of every directory above it in the chain, opened without
// sharing deletion, so that none of them can be renamed or removed while
// held.
class HeldDirectory {
 public:
  HeldDirectory() = default;
  HeldDirectory(std::string path, std::vector<OwnedHandle> handles)
      : path_(std::move(path)), handles_(std::move(handles)) {}

  // The path the directory was opened by (for messages).
  const std::string& Path() const { return path_; }
  // The directory's own descriptor or handle.
  NativeHandle Native() const { return handles_.empty() ? HandleTraits::Invalid() : handles_.back().get(); }
  // A path naming `name` inside the directory, for calls that only take a
  // path (binding a socket). Linux: "/proc/self/fd/N/name", which reaches
  // the held directory whatever its path names now (and keeps within the
  // 107 bytes of a socket address). Windows: Path(), a backslash and name.
  std::string EntryPath(std::string_view name) const;

 private:
  std::string path_;
  std::vector<OwnedHandle> handles_;
};

// An entry of the chain that was not the service's own and was renamed
// beside itself (never followed, never deleted): where it stood, where it
// is now, and why it was moved.
struct MovedAside {
  std::string path;
  std::string movedTo;
  std::string reason;
};

// The chain as EnsureProtectedChain leaves it.
struct ProtectedChain {
  HeldDirectory directory;              // the innermost directory, held
  std::vector<MovedAside> movedAside;   // outermost first; empty when all was ours
};

// Makes the chain of socket directories under `root` safe to work in and
// returns the innermost one, held open. `chain` lists the directories from
// the one below `root` down to the innermost, outermost first; each starts
// with the path before it. The root itself is never moved: it is only made
// when missing (the administrator's choice).
// Each entry of the chain is looked at relative to the directory above it,
// without following a link, and dealt with as JudgeChainEntry says: made
// when missing (with the protected mode or DACL), kept when it is ours,
// given the protected mode or DACL again when it is ours with a loose one,
// and moved aside otherwise (MovedAsideName, a rename in the same directory
// that never replaces anything, then made new): a folder, link or file that
// another user made before the service's first start neither blocks the
// service nor stays reachable as the chain, and what that user holds open
// reaches only the moved entry.
// Linux: `root` is reached from "/" one component at a time with
// openat(O_DIRECTORY | O_NOFOLLOW); every directory up to and including the
// root must be owned by root and either not writable by group or others, or
// sticky. Chain entries: mkdirat + fchmod 0755, openat(O_NOFOLLOW),
// renameat2(RENAME_NOREPLACE) on the parent's descriptor.
// Windows: NtCreateFile relative to the parent's handle (FILE_CREATE with
// the protected DACL, or FILE_OPEN with FILE_OPEN_REPARSE_POINT and backup
// intent); an existing entry is looked at through a handle that shares
// deletion (a running server's hold does not conflict with it), judged by
// JudgeDirectory over its owner and DACL, and moved with
// FILE_RENAME_INFORMATION relative to the parent's handle; what stays is
// held through a second handle of the same file that does not share
// deletion (one of ours that someone still holds with the right to rename
// it, from a DACL just replaced, is moved aside instead). A directory this
// call created carries the DACL it was created with and is not judged
// again.
// Windows DACL of the directories (protected, inheritable to children):
// SYSTEM and Administrators full control; Everyone traverse and read on the
// directories, and on files created in them what connecting to a socket
// needs (read and write data, read attributes, no attribute or DACL change,
// no deletion).
util::Result<ProtectedChain> EnsureProtectedChain(const std::string& root, const std::vector<std::string>& chain);

// What stands at the place of a chain directory, as the platform finds it.
struct ChainEntry {
  enum class Kind { Missing, Directory, Link, Other };
  Kind kind = Kind::Missing;
  bool trustedOwner = false;    // Linux: root; Windows: SYSTEM or Administrators
  bool othersMayWrite = false;  // Linux: a group or other write bit (Windows: false, its DACL can be reset)
  bool accessAsBuilt = false;   // Linux: mode 0755 exactly; Windows: JudgeDirectory says Safe
};

enum class ChainAction {
  Make,         // nothing there
  Keep,         // ours, as built
  ResetAccess,  // ours, with a loose mode or DACL: set the protected one
  MoveAside,    // anything else: rename it beside itself, make a new one
};

// The decision of EnsureProtectedChain for one entry. Only a directory of
// ours stays; whatever else stands there is moved aside, never followed:
// another user's entry of any kind, a link or file (an administrator's too:
// a user may have made a hard link to one), and on Linux a directory of ours
// that others may write (whatever they put inside stays theirs).
ChainAction JudgeChainEntry(const ChainEntry& entry);

// Why JudgeChainEntry moved `entry` aside, for the record: `notOwned` (the
// platform's "not owned by ..."), `link` (its words for a link), "not a
// directory", "writable by group or others".
std::string MovedAsideReason(const ChainEntry& entry, std::string_view notOwned, std::string_view link);

// The name an entry `name` gets when it is moved aside:
// "<name>.untrusted-<n>".
std::string MovedAsideName(std::string_view name, std::uint32_t n);

// The directory judgement on its own, over a DACL as a list of entries, so
// that it can be tested on every build. TrustedInstaller (the service that
// owns the system's own files) and CREATOR OWNER (a placeholder that
// inherited entries replace with the creator) count as Other here; the
// program judgement of os/image.h tells them apart.
enum class Trustee { System, Administrators, TrustedInstaller, CreatorOwner, Other };

struct AccessEntry {
  Trustee trustee = Trustee::Other;
  bool allow = true;              // an allowing entry; false: a denying one
  std::uint32_t mask = 0;         // the access mask as the entry holds it
  bool inheritOnly = false;       // applies to children only, not to the directory
  bool objectInherit = false;     // inherited by files created inside
  bool containerInherit = false;  // inherited by directories created inside
};

// Rights that change a directory or what is in it: write data / add file,
// append data / add subdirectory, write extended attributes, delete child,
// write attributes, DELETE, WRITE_DAC, WRITE_OWNER, GENERIC_WRITE,
// GENERIC_ALL.
inline constexpr std::uint32_t kChangingRights =
    0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 | 0x80000 | 0x40000000 | 0x10000000;
// What connecting to a socket file needs of it: read data, write data,
// append data, read extended attributes, read attributes, READ_CONTROL,
// SYNCHRONIZE.
inline constexpr std::uint32_t kConnectRights = 0x1 | 0x2 | 0x4 | 0x8 | 0x80 | 0x20000 | 0x100000;

enum class DirectoryVerdict {
  Safe,      // only SYSTEM and Administrators can change it
  ResetDacl, // its owner is trusted, its DACL is not: set the protected DACL
  Refuse,    // its owner is someone else
};

// `dacl` nullopt: the directory has no DACL, which grants everyone
// everything. Denying entries are not counted as protection (the judgement
// asks what an allowing entry grants). Entries that apply to the directory
// (not inherit-only) and entries that directories inside inherit may not
// grant kChangingRights to anyone but SYSTEM and Administrators; entries
// that files inside inherit may grant others no more than kConnectRights.
DirectoryVerdict JudgeDirectory(Trustee owner, const std::optional<std::vector<AccessEntry>>& dacl);

// Creates `path` and its missing parents with the default rights (an
// existing directory is fine). Errors name the operation and the path.
util::Result<void> MakeDirectories(const std::string& path);

// Creates `path` and its missing parents as the folder of the installed
// program, which every user runs and only administrators may change.
// Linux: every directory from "/" to `path` is root's and writable by
// nobody else (one above `path` may be writable by others when it is
// sticky); "unsafe directory PATH: ..." otherwise; `path` gets the mode
// 0755 exactly, whatever the umask. Windows: MakeDirectories (the folder
// inherits the rules of Program Files: every user reads and runs, only
// administrators change).
util::Result<void> MakeProgramDirectory(const std::string& path);

// Removes `path` with everything in it. Links inside are removed, never
// followed; read-only files are removed too (Windows). A path where nothing
// stands counts as removed. The first failure ends the removal:
// "remove PATH: <system text>", PATH being the entry that could not go.
util::Result<void> RemoveAll(const std::string& path);

// For what RemoveAll(path) could not remove now (`why`, its error): the
// folder `path` is registered for deletion at the next restart when it is
// all that is left and it could not go because a process holds it (Windows:
// a directory that some process has as its current directory cannot be
// removed while it does; `why` is then ERROR_SHARING_VIOLATION and the
// folder is empty); MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT
// (administrator rights; a failed registration gives "remove PATH at
// restart: <system text>"). Anything else (an entry inside still in use,
// such as the image of a service process that has not ended) returns
// `why`. Linux: nothing holds an entry against removal, so `why` is
// returned.
util::Result<void> RemoveAtRestart(const std::string& path, util::Error why);

// Takes back the deletions at the next restart registered for `path` and
// for everything under it, so that a restart does not delete what is made
// there anew (a reinstall before the restart). Windows: the pairs of
// PendingFileRenameOperations (HKLM\SYSTEM\CurrentControlSet\Control\Session
// Manager) whose source is `path` or lies under it and whose target is
// empty are removed, the others kept in order (the value is deleted when
// none is left); paths compared without letter case. Errors: "cancel the
// removal of PATH at restart: <system text>". Linux: nothing to do.
util::Result<void> CancelRemovalAtRestart(const std::string& path);

// True when `a` and `b` name the same file (Windows: volume and file id;
// Linux: device and inode); false when either cannot be opened.
bool SameFile(const std::string& a, const std::string& b);

// Takes the running executable `path` out of its directory, so that the
// directory can go while the process still runs. Windows: an image in use
// cannot be deleted but can be renamed on its volume; it is moved into the
// temporary-files directory (or, on another volume, beside its directory)
// under a name of its own and registered for deletion at the next restart
// (MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT, which needs administrator
// rights; a failure of that registration is ignored). Returns where the
// file is now. Errors: "set aside PATH: <system text>". Linux: nothing to
// do, a running file can be removed; returns `path`.
util::Result<std::string> SetAsideRunningImage(const std::string& path);

// A text that describes who owns `path` and who may do what with it:
// Windows: the SDDL of its owner and DACL ("O:SYD:P(A;...)..."); Linux:
// "uid=N mode=0NNN". For tests and diagnostics.
util::Result<std::string> DescribeAccess(const std::string& path);

}  // namespace os
