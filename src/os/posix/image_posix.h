// When a program may be started from its own file instead of a sealed copy
// of its bytes (Linux).
#pragma once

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
};

// True when nobody but root can change the file's bytes from now on: a
// regular file owned by root that neither its group nor others may write
// (an access-control list's mask shows in the group bits), on a local file
// system whose owners and modes the kernel itself keeps, on a mount where
// the kernel honours set-user-ID bits (removable media and mounts that users
// make are nosuid: their owners are what the medium says), and with no
// writer left over from before.
bool OnlyRootCanChange(const ImageFileFacts& facts);

}  // namespace os
