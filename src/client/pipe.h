// The console relay of the exec client: every standard stream that is a
// console is replaced by one end of a pipe, and a relay thread copies
// between the console and the pipe's other end. The started program then
// reads and writes pipes while the text still comes from and goes to the
// user's console. The system's standard handles are never changed.
//
// When all three standard streams are the console and the system has
// pseudoconsoles (Windows 10 1809 and later), the relay is a pseudoconsole
// relay instead: the record asks the service for a pseudoconsole of the
// console's size (PseudoConsoleSize) on two pipes; the console's input
// goes raw into the one (Ctrl+C as byte 0x03), and the VT stream of the
// other is shown on the console, whose modes are set for it and given back
// by finishRelays. A third pipe carries the console's later sizes to the
// service (ConsoleSizesPipe).
//
// On Linux a caller on a terminal gives its program a pseudo-terminal
// instead of pipes: the standard streams that are the caller's terminal
// become its terminal end, which the service makes the controlling
// terminal of the program's own session; the caller's terminal is raw
// while the client is in its foreground, its typing goes to the
// pseudo-terminal and the program's output comes back; window sizes follow
// (SIGWINCH), Ctrl+Z stops the program and the client together and fg or bg
// goes on with both (TerminalControl); the caller's terminal gets its
// modes back on every way out.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "os/native.h"
#include "os/stream.h"

namespace client {

// A process-wide standard stream object: a handle and the name under which
// errors of its operations are reported.
struct StreamObject {
  os::NativeHandle handle;
  std::string name;
};

// The process-wide standard input, output and error objects: the system's
// standard handles until initializePipe replaces the consoles among them.
StreamObject& StandardInput();
StreamObject& StandardOutput();
StreamObject& StandardError();

// True when `h` is a console; false for anything else, an absent stream
// included.
bool isConsole(os::NativeHandle h);

// Sets the relay up once per process; later calls do nothing. A pipe that
// cannot be created stops the process with the system's message.
// `pseudoConsoleServed` is asked only where the relay could be a
// pseudoconsole relay: it is one only when that answers true (the service
// starts programs on a pseudoconsole).
void initializePipe(const std::function<bool()>& pseudoConsoleServed = {});

// Replaces `stream` by a pipe end when it is a console (the read end for
// input, the write end for output) and starts its relay thread; returns it
// unchanged otherwise.
StreamObject replaceConsole(const StreamObject& stream, bool output);

// The console size the record asks a pseudoconsole of, when the relay is a
// pseudoconsole relay; nullopt otherwise (always on Linux).
std::optional<os::ConsoleSize> PseudoConsoleSize();

// The read end of the pipe on which the pseudoconsole relay writes the
// console's later sizes (protocol::ConsoleSizeRecord), for the record's
// "consoleSizes"; nullopt when the relay is no pseudoconsole relay. It
// stays open until finishRelays.
std::optional<os::NativeHandle> ConsoleSizesPipe();

// The handle value for the record's "terminal" when the relay is a
// pseudo-terminal relay (the caller is on a terminal; Linux): the service's
// end of the socket pair that carries the program's job control. nullopt
// otherwise. It stays open until finishRelays.
std::optional<os::NativeHandle> TerminalControl();

// Once the answer has come (or the request failed): closes this process's
// copies of the pipe ends it handed out, then waits until each output relay
// has passed on what its pipe held at that moment: all that the program
// wrote, which has ended.
// Neither the pipe's end, which a process the program started may hold off
// for long, nor the input relay, which may wait on the console, is waited
// for. A pseudoconsole's output is waited for to the pipe's end, which
// only the pseudoconsole's host holds; then the console gets its modes
// back.
void finishRelays();

// Size of one relay copy; each read is passed on at once.
inline constexpr std::size_t kRelayBuffer = 32768;

}  // namespace client
