// What the socket server needs beyond Asio: the peer process of a
// connection, and the life of the socket file.
#pragma once

#include <cstdint>
#include <string>

#include "os/native.h"
#include "util/error.h"

namespace os {

// Process id of the process at the other end of a connected AF_UNIX socket.
// Windows: SIO_AF_UNIX_GETPEERPID. Linux: SO_PEERCRED.
util::Result<std::uint32_t> PeerProcessId(NativeSocket socket);

// Removes whatever stands at `path` without following a link: as a file
// (a link is removed itself), else as an empty directory, else, for a
// read-only file, after clearing its read-only attribute. Failures are
// ignored.
void RemoveStalePath(const std::string& path);

// Lets every local user connect to the socket file at `path`.
// Linux: mode 0666. Windows: the file inherits its rights from the protected
// socket directory, which grants connecting; nothing to do.
util::Result<void> MakeSocketFileConnectable(const std::string& path);

}  // namespace os
