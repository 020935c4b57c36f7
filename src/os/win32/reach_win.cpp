#include "os/reach.h"

namespace os {

// Every user passes through folders they cannot open (the traverse check
// is bypassed for everyone by default), and opening a file they cannot
// open already tells them that it exists: nothing here to hide.
util::Result<std::optional<FileSystemCaller>> PathCallerOf(NativeSocket, const std::string&) { return std::nullopt; }

util::Result<OwnedHandle> LocateWorkingDirectory(NativeSocket, const std::string&) { return OwnedHandle(); }

}  // namespace os
