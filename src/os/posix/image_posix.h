// When a program may be started from its own file instead of a sealed copy
// of its bytes (Linux).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace os {

// What is known of an open program file.
struct ImageFileFacts {
  uid_t owner = 0;
  mode_t mode = 0;
  // statfs f_type and whether the mount is nosuid (statfs f_flags ST_NOSUID).
  long fileSystem = 0;
  bool noSetId = false;
  // Somebody (this process included) has the file open for writing.
  bool openForWriting = false;
  // The file's directory is root's and writable by root alone, and so is
  // every directory above it, or it is sticky (nobody can rename or remove
  // root's entries there): nothing beside the program, where its loader
  // looks ($ORIGIN), or on the way to it is anybody else's to change.
  bool directoriesOnlyRoot = true;
  // The file lies on one of this process's own mounts, and not one that a
  // FUSE daemon serves.
  bool ownMount = true;
  // Every directory that the program's run path can name (DT_RUNPATH,
  // DT_RPATH, $ORIGIN, $LIB and $PLATFORM expanded) is one where nobody but
  // root can put a library, by the rule of its own directory
  // (os/posix/runpath_posix.h: RunPathOnlyRoot).
  bool runPathOnlyRoot = true;
};

// The rule for one directory that a program or its libraries come from, or
// that lies on the way to one: root's, and writable by root alone; or, on
// the way (not `holdsFiles`), sticky, so that nobody else can rename or
// remove root's entries in it.
bool DirectoryOnlyRoot(const struct stat& st, bool holdsFiles);

// True when nobody but root can change the file's bytes from now on: a
// regular file owned by root that neither its group nor others may write
// (an access-control list's mask shows in the group bits), on a local file
// system whose owners and modes the kernel itself keeps, on a mount where
// the kernel honours set-user-ID bits (removable media and mounts that users
// make are nosuid: their owners are what the medium says), among this
// process's own mounts, in directories that only root can change, with a
// run path that names only such directories, and with no writer left over
// from before.
bool OnlyRootCanChange(const ImageFileFacts& facts);

// Whether the directories of the open file `fd` are root's alone (see
// ImageFileFacts::directoriesOnlyRoot); false when its path cannot be told.
bool DirectoriesOnlyRoot(int fd);

// Whether the open file `fd` lies on a mount of this process's own mount
// namespace that no FUSE daemon serves.
bool OnOwnMount(int fd);

}  // namespace os
