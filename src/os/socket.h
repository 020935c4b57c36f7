// What the socket server needs beyond Asio: the peer process of a
// connection, and the life of the socket file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/fs.h"
#include "os/native.h"
#include "util/error.h"

namespace os {

// Waits until `socket` has bytes to read (or its end, or an error, which the
// read then reports), at most `timeout`; false when the time ran out.
// Windows: WSAPoll. Linux: poll.
util::Result<bool> WaitSocketReadable(NativeSocket socket, std::chrono::milliseconds timeout);

// Waits until `socket` has room to write (or an error, which the write then
// reports), at most `timeout`; false when the time ran out. Windows:
// WSAPoll. Linux: poll.
util::Result<bool> WaitSocketWritable(NativeSocket socket, std::chrono::milliseconds timeout);

// Takes the next connection waiting in the queue of `listener`, which is in
// non-blocking mode, without waiting: nullopt when the queue is empty or
// the accept fails (the server's asynchronous accept that follows meets the
// failure again and handles it). The connection is not inheritable.
// Linux: accept4 with SOCK_CLOEXEC. Windows: accept (a socket is not
// inheritable unless made so).
std::optional<NativeSocket> AcceptWaiting(NativeSocket listener);
// Closes a connection that AcceptWaiting took, ignoring errors.
void CloseSocketSilent(NativeSocket socket);

// Whether the peer of a just accepted connection has closed it already
// without sending anything: its end is there to read at once, and no byte
// before it. Does not wait. Linux: recv with MSG_PEEK | MSG_DONTWAIT.
// Windows: WSAPoll with no wait, then recv with MSG_PEEK when readable.
bool PeerHasGone(NativeSocket socket);

// Process id of the process at the other end of a connected AF_UNIX socket.
// Windows: SIO_AF_UNIX_GETPEERPID. Linux: SO_PEERCRED.
util::Result<std::uint32_t> PeerProcessId(NativeSocket socket);

// The user account of a connection's peer, for the record of who ran what.
struct PeerAccount {
  std::string id;    // Linux: the user id in decimal; Windows: the SID ("S-1-5-21-...")
  std::string name;  // Linux: the user's name; Windows: DOMAIN\name; empty when the system has none
};
// Linux: the user id that SO_PEERCRED recorded at connect (`pid` is not
// used) and its name (getpwuid_r). Windows: the user of the token of
// process `pid` (the socket is not used): ConvertSidToStringSidW and
// LookupAccountSidW.
util::Result<PeerAccount> PeerUser(NativeSocket socket, std::uint32_t pid);

// PeerUser's `id` alone, without looking the name up: what the server
// counts a user's load by.
util::Result<std::string> PeerUserId(NativeSocket socket, std::uint32_t pid);

// Removes whatever stands at `name` in the held socket directory without
// following a link: as a file (a link is removed itself), else as an empty
// directory, else, for a read-only file, after clearing its read-only
// attribute. What still stands then (a directory with entries) is moved
// aside in the same directory (MovedAsideName), so that it cannot keep the
// socket from being bound; that move is returned (reason on Linux "a
// directory that is not empty", else "it could not be removed"). Linux: unlinkat and
// renameat2 on the directory's descriptor. Windows: the entry opened
// relative to the directory's handle as a reparse point
// (FILE_OPEN_REPARSE_POINT), deleted with FILE_DISPOSITION_INFO or renamed
// with FILE_RENAME_INFO through that handle. Failures are ignored.
std::optional<MovedAside> RemoveStalePath(const HeldDirectory& dir, std::string_view name);

// Lets every local user connect to the socket file `name` in the held
// socket directory, and nothing more. Linux: mode 0666 (fchmodat on the
// directory's descriptor, no link followed). Windows: the file, opened
// relative to the held directory as a reparse point (an AF_UNIX socket file
// is one), gets the protected DACL kSocketFileSddl: SYSTEM and
// Administrators full control, everyone kConnectRights (no deletion, no
// attribute, DACL or owner change), nothing inherited from the directory.
util::Result<void> MakeSocketFileConnectable(const HeldDirectory& dir, std::string_view name);

// The DACL that MakeSocketFileConnectable gives the socket file on
// Windows, in SDDL (0x12008f is kConnectRights); its owner stays the
// service's own.
inline constexpr char kSocketFileSddl[] = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12008f;;;WD)";

}  // namespace os
