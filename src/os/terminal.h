// Terminals of the Linux build: the pseudo-terminal that the exec client
// opens for a caller on a terminal, the caller's terminal modes, the
// signals of a client on a terminal, and the job-control messages between
// the client and the service. Windows has no such terminals (its consoles
// are os/stream.h's): every operation here fails there, or does nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "os/handle.h"
#include "os/native.h"
#include "os/stream.h"
#include "util/error.h"

namespace os {

// True where a program can be started on a terminal of its own: Linux.
bool TerminalSessionsAvailable();

// A new pseudo-terminal, opened by this process (so owned by its user):
// the controller end (`controller`, posix_openpt) and the terminal end
// (`terminal`, the device it names), both close-on-exec and neither this
// process's controlling terminal. The terminal end starts with the modes
// of the terminal `modesOf` (when it is one) and the window size `size`.
// Windows: fails, "no pseudo-terminal on this system".
struct PseudoTerminal {
  OwnedHandle controller;
  OwnedHandle terminal;
};
util::Result<PseudoTerminal> OpenPseudoTerminal(NativeHandle modesOf, ConsoleSize size);

// Gives the pseudo-terminal of `controller` the window size `size`; the
// kernel tells its foreground group (SIGWINCH).
util::Result<void> SetTerminalSize(NativeHandle controller, ConsoleSize size);

// True when this process's group is the foreground group of the terminal
// `tty`, or `tty` is not its controlling terminal: it may read it and
// change its modes without being stopped.
bool InForeground(NativeHandle tty);

// A terminal's modes as they were (tcgetattr), to be given back.
struct TerminalModes {
  std::shared_ptr<const void> saved;
};

// What was typed at the terminal `tty` before it goes raw and is complete
// under its line editing (canonical mode): the complete lines, with the
// terminal's end-of-file character (VEOF) for each end of file typed, for
// the pseudo-terminal, whose own line editing takes them as typed. Empty
// when the terminal edits no lines or nothing complete is waiting.
util::Result<std::string> TakeTypedAhead(NativeHandle tty);

// Puts the terminal `tty` in raw mode (cfmakeraw: every byte as typed,
// nothing echoed, no signal from Ctrl+C, Ctrl+\ or Ctrl+Z, output as it is)
// and returns the modes it had.
util::Result<TerminalModes> EnterRawMode(NativeHandle tty);
// Gives `tty` back the modes EnterRawMode returned, once pending output has
// been written; failures are ignored (the terminal may be gone).
void RestoreTerminalModes(NativeHandle tty, const TerminalModes& modes);

// Waits until `h` has bytes to read (or its end, or an error), at most
// `timeout`; false when the time ran out.
util::Result<bool> WaitReadable(NativeHandle h, std::chrono::milliseconds timeout);

// What a client on a terminal is told by its signals.
enum class TerminalEvent {
  Resized,    // SIGWINCH: the caller's terminal has a new size
  Suspended,  // SIGTSTP (Ctrl+Z, or a stopped program): the process stops once this returns
  Continued,  // SIGCONT: the process goes on (after a stop, or in the background)
  Ending,     // SIGTERM, SIGHUP, SIGINT or SIGQUIT: the process ends by that signal once this returns
};

// Takes these signals away from every thread that this thread starts from
// now on and hands them to `handler` on a thread of its own, one at a
// time; the thread also does the stop or the end that follows. Reading the
// terminal from the background fails from now on (EIO) instead of stopping
// the process (SIGTTIN ignored). Called once, before the relay's threads
// start. Windows: fails.
util::Result<void> HandleTerminalSignals(std::function<void(TerminalEvent)> handler);

// Stops this process as Ctrl+Z at its terminal would: HandleTerminalSignals'
// handler is told (Suspended) and the process stops.
void SuspendSelf();

// True when `typed`, about to go into the pseudo-terminal of `controller`,
// holds its suspend character (VSUSP, Ctrl+Z, with ISIG on) while its
// foreground group is its session leader's. The kernel stops no process of
// that group for it: the group is orphaned (the leader's parent, the
// service, is of another session), and an orphaned group ignores the
// terminal's stop signals. The client then asks the service for the stop
// (kSuspendProgram).
bool TypedSuspendForLeader(NativeHandle controller, const char* typed, std::size_t size);

// The job-control messages on the socket pair of the record's "terminal"
// key, one byte each. Service to client: the program has stopped (Ctrl+Z at
// its terminal); the client stops with it. Client to service: the client
// goes on; the program's group is continued (SIGCONT). Client to service:
// Ctrl+Z was typed for the program's own group (TypedSuspendForLeader);
// the service stops the group as the terminal would (Process::Suspend).
inline constexpr char kProgramStopped = 'S';
inline constexpr char kContinueProgram = 'C';
inline constexpr char kSuspendProgram = 'Z';

// A socket pair for the job-control messages: {this process's end, the end
// handed to the service}, both close-on-exec.
util::Result<std::pair<OwnedHandle, OwnedHandle>> CreateJobControlPair();

// Sends one message byte on the socket `h` without waiting: a peer that
// does not read loses it. Fails for a handle that is no socket.
util::Result<void> SendJobControl(NativeHandle h, char message);

// Receives one message byte, waiting at most `timeout`: nullopt when none
// came; '\0' at the socket's end.
util::Result<std::optional<char>> ReceiveJobControl(NativeHandle h, std::chrono::milliseconds timeout);

}  // namespace os
