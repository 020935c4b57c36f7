// The client process of a run request, out of which its handles are taken,
// and the checks that it is still the process that connected, with the
// rights it had then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "os/handle.h"
#include "os/native.h"
#include "util/error.h"

namespace os {

// A moment on the clock with which the system stamps the start of a
// process. Windows: system time in 100 ns units since 1601 (FILETIME, as
// GetProcessTimes gives the creation time). Linux: CLOCK_BOOTTIME in
// nanoseconds (the clock of the start time in /proc/PID/stat).
using ProcessTime = std::int64_t;

// The present moment on that clock (taken when a connection is accepted).
ProcessTime ProcessClockNow();

// A FILETIME's two halves as one ProcessTime.
ProcessTime ProcessTimeFromFileTime(std::uint32_t low, std::uint32_t high);
// A start time in clock ticks since boot (field 22 of /proc/PID/stat) as a
// ProcessTime: the start of the tick it fell in (never later than the real
// start). 0 for a tick rate that is not positive.
ProcessTime ProcessTimeFromTicks(std::uint64_t ticks, long ticksPerSecond);
// Whether a process that started at `start` can have made a connection that
// was accepted at `accepted`: it started no later than that.
bool StartedBy(ProcessTime start, ProcessTime accepted);

// How the handle values of a run request are read: by the rules of the
// service's own system.
enum class HandleStyle { Windows, Posix };
HandleStyle NativeHandleStyle();

// What a handle value that a caller names (stdin, stdout, stderr, channel)
// stands for.
enum class HandleValueKind {
  // The caller has no such handle: the program gets the null device.
  None,
  // No handle of the caller can have this value: refused before any system
  // call, nothing is duplicated.
  Refused,
  // A handle (descriptor) of the caller's, to be duplicated.
  Handle,
};
// The all-ones value (Windows INVALID_HANDLE_VALUE) is None on both systems:
// no descriptor and no handle has it. Windows: 0 is None too (GetStdHandle's
// answer for a process without standard handles, as older clients send
// it); every value that is negative as a pointer-sized signed number is a
// pseudo-handle (-1 the caller's own process, -2 its thread, -3 to -6 and
// the others its session and tokens), which DuplicateHandle would turn into
// a real handle to that object: Refused; and since only the low 32 bits of
// a handle count (a 32-bit process sees them sign-extended), a value above
// 0x7FFFFFFF is Refused as well. Linux: a descriptor is 0 to INT_MAX;
// anything else is Refused.
HandleValueKind KindOfHandleValue(std::uint64_t value, HandleStyle style);
// Why a value that is not of kind Handle is not duplicated, e.g. "handle
// value 18446744073709551614 is a pseudo-handle, which is never taken from a
// caller" or "no descriptor has the number 4294967296".
std::string NoHandleReason(std::uint64_t value, HandleStyle style);

// The reason for a peer that has ended: ConfirmPeer's, and OpenPeer's for
// one that ended before it could be opened.
inline constexpr std::string_view kPeerEnded = "it has ended";
// ConfirmPeer's reasons for a peer whose rights changed (Linux), also given
// when the program's process finds the same once it holds what was lent
// (os::LaunchOptions::lenderChanged).
inline constexpr std::string_view kPeerIdsChanged = "its credentials changed since it connected";
inline constexpr std::string_view kPeerNotDumpable = "it is no longer dumpable";
// ConfirmPeer's reason for a process opened by id alone.
inline constexpr std::string_view kNotAPeer = "not opened as the peer of a connection";
// A handle that a started program gets from its caller. Windows: the
// service's copy of the caller's handle (DuplicateHandle). Linux: the
// number of the caller's descriptor, which only the program's own process
// takes (os::LaunchOptions::lent): the service never holds a caller's
// descriptor, since closing one may wait without end (a file of a FUSE
// file system whose FLUSH is never answered, a socket that lingers). Or a
// handle of the service's own (the null device for a stream the caller
// lacks).
class LentHandle {
 public:
  explicit LentHandle(OwnedHandle own) : own_(std::move(own)) {}
  static LentHandle InCaller(std::uint64_t value) {
    LentHandle h{OwnedHandle()};
    h.lent_ = value;
    return h;
  }
  // The service's own handle (invalid for a lent one).
  NativeHandle Own() const { return own_.get(); }
  // The value in the caller's process of a handle that the program's
  // process takes itself.
  std::optional<std::uint64_t> Lent() const { return lent_; }

 private:
  OwnedHandle own_;
  std::optional<std::uint64_t> lent_;
};

class ClientProcess {
 public:
  // Opens the process `pid` that is the peer of `connection`, accepted at
  // `acceptedAt`. The server calls it as it accepts the connection and holds
  // the process for the connection's requests (server::http::Request::
  // peerProcess): a process that is held open keeps its id, so the id read
  // at the accept cannot come to stand for another process later.
  // Windows: OpenProcess with PROCESS_DUP_HANDLE and
  // PROCESS_QUERY_LIMITED_INFORMATION (whether it has ended), right after
  // SIO_AF_UNIX_GETPEERPID read the id; the socket is not used. Linux: the
  // pidfd that the kernel keeps for the connection's peer (SO_PEERPIDFD),
  // so a reused process id can never stand for another process; it must
  // belong to `pid`. A kernel without SO_PEERPIDFD (before 6.5) answers
  // ENOPROTOOPT, and then OpenPeerByProcessId is used. A peer that has
  // ended by then (and been waited for) gives kPeerEnded (Linux; Windows as
  // the system reports it).
  static util::Result<ClientProcess> OpenPeer(std::uint32_t pid, NativeSocket connection, ProcessTime acceptedAt);
  // Linux, for kernels without SO_PEERPIDFD: the process id that the socket
  // recorded at connect (SO_PEERCRED) must be `pid`; that process is opened
  // with pidfd_open. Whether it is the process that connected, and not one
  // that took over its id, is for ConfirmPeer to tell before any handle is
  // taken. Windows: as OpenPeer.
  static util::Result<ClientProcess> OpenPeerByProcessId(std::uint32_t pid, NativeSocket connection,
                                                         ProcessTime acceptedAt);
  // Opens a process by id (Windows OpenProcess; Linux pidfd_open). For tests
  // and for callers without a connection; ConfirmPeer refuses it.
  static util::Result<ClientProcess> Open(std::uint32_t pid);

  // Whether the process is still the peer as it connected. Call it before
  // taking handles and again after (a change in between makes the copies
  // suspect: close them). Fails with a lower-case reason:
  // - "it has ended";
  // - Linux: "it started after the connection was accepted" (a process that
  //   took over the id before the pidfd was opened; CLOCK_BOOTTIME is never
  //   set back). Windows compares no times: the handle was opened at the
  //   accept, and a clock set back must not refuse a genuine client;
  // - Linux: "its credentials changed since it connected"
  //   (real, effective, saved or file-system user or group id differs from
  //   the ids the socket recorded at connect); "it is no longer dumpable"
  //   (it executed a set-user-id, set-group-id or file-capability program,
  //   or made itself so: its /proc entries then belong to root);
  // - "not opened as the peer of a connection" for a process from Open;
  // - the system's message when the process cannot be asked.
  util::Result<void> ConfirmPeer() const;

  // A copy, in this process, of the client's handle `value`: not
  // inheritable, with the same access (Windows DuplicateHandle; any process
  // started without a handle list would otherwise inherit other callers'
  // handles, and each start makes inheritable copies of its own); a new
  // descriptor with close-on-exec set (Linux pidfd_getfd). A value that is not of kind
  // Handle (KindOfHandleValue) is refused with NoHandleReason before any
  // system call: a pseudo-handle is never duplicated. Linux refuses a
  // descriptor opened with O_PATH ("descriptor N is an O_PATH descriptor"):
  // it grants no access of its own, yet a privileged program could reopen
  // its file.
  util::Result<OwnedHandle> Duplicate(std::uint64_t value) const;
  // A copy, in this process, of the client's handle `value` that the
  // service itself reads and writes (a program's job-control socket),
  // refused as Duplicate refuses it. Windows: Duplicate's copy (closing a
  // handle never waits). Linux: only a socket of the local family, whose
  // close never waits ("descriptor N is not a local socket"); it is taken
  // and judged by a child process of its own, which passes it on only when
  // it is one, so the service never holds, and never closes, a caller's
  // file that could keep it waiting (a file of a FUSE file system whose
  // FLUSH is never answered, a lingering TCP socket): a child stuck with one
  // holds nobody (posix::ReapLater).
  util::Result<OwnedHandle> TakeLocalSocket(std::uint64_t value) const;
  // The client's handle `value` for a program the service starts, refused
  // as Duplicate refuses it. Windows: Duplicate's copy. Linux: the value,
  // once /proc/PID/fdinfo shows a descriptor of that number that is not an
  // O_PATH one (which opens nothing); the program's process takes it
  // (and checks it again).
  util::Result<LentHandle> Lend(std::uint64_t value) const;

  // The process handle (Linux: the pidfd).
  NativeHandle Handle() const { return handle_.get(); }

  // What the socket recorded of the peer at connect: its process id and
  // (Linux) its user and group ids; nullopt for a process opened by id.
  struct PeerIds {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
  };
  std::optional<PeerIds> AsConnected() const {
    if (!connected_.peer) return std::nullopt;
    return PeerIds{connected_.pid, connected_.uid, connected_.gid};
  }

  util::Result<void> Close() { return handle_.Close(); }

 private:
  // What the socket recorded about its peer; `peer` is false for a process
  // opened by id alone. uid and gid: Linux only (SO_PEERCRED).
  struct Connected {
    bool peer = false;
    std::uint32_t pid = 0;
    ProcessTime acceptedAt = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
  };

  ClientProcess(OwnedHandle handle, Connected connected) : handle_(std::move(handle)), connected_(connected) {}

  OwnedHandle handle_;
  Connected connected_;
};

}  // namespace os
