// Standard streams, pipes and console text streams: what the console relay
// of the exec client is made of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "os/handle.h"
#include "os/native.h"
#include "util/error.h"
#include "util/utf.h"

namespace os {

enum class StdStream { Input, Output, Error };

// The process's standard handle as the system keeps it (GetStdHandle; the
// descriptor 0, 1 or 2). Windows: INVALID_HANDLE_VALUE or null when the
// process has none; Linux: -1 when the descriptor is not open.
NativeHandle StandardHandle(StdStream which);

// The value sent for a standard stream: the handle's bits, or all ones when
// the process has no such stream (Windows: GetStdHandle gave null or
// INVALID_HANDLE_VALUE; Linux: the descriptor is closed), which no handle
// and no descriptor can have.
std::uint64_t StreamValue(NativeHandle h);

// The null device opened for a program's standard stream `which` that its
// caller does not have: for reading (input, which is at its end at once) or
// for writing (output and error, which take and drop everything). Windows:
// \\.\NUL; Linux: /dev/null. Not inheritable; a start hands it on as it
// hands on any standard handle.
util::Result<OwnedHandle> OpenNullDevice(StdStream which);

// True when `h` is a console (GetConsoleMode succeeds; isatty on Linux).
bool IsConsole(NativeHandle h);

// A console's size in character cells.
struct ConsoleSize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  bool operator==(const ConsoleSize&) const = default;
};

// The size of the visible window of the console output `h`; nullopt when
// `h` is no console output. Windows: GetConsoleScreenBufferInfo's window
// rectangle; Linux: TIOCGWINSZ.
std::optional<ConsoleSize> ConsoleWindowSize(NativeHandle h);

// The console modes under which the exec client relays a pseudoconsole's
// stream, from the modes the console has (Windows' mode bits; pure rules
// of os/console_rules.cpp, the same on both builds). Input: every key as
// it is typed, keys that are no character as VT sequences, nothing echoed
// and Ctrl+C a character (0x03) rather than a signal to the client: line
// editing, echo and Ctrl+C are the pseudoconsole's, for the program's own
// modes (ENABLE_VIRTUAL_TERMINAL_INPUT set; PROCESSED, LINE, ECHO, WINDOW
// and MOUSE input cleared; the rest kept). Output: the VT sequences
// interpreted, line feeds as they come (ENABLE_PROCESSED_OUTPUT,
// ENABLE_VIRTUAL_TERMINAL_PROCESSING and DISABLE_NEWLINE_AUTO_RETURN set).
std::uint32_t VirtualTerminalInputMode(std::uint32_t mode);
std::uint32_t VirtualTerminalOutputMode(std::uint32_t mode);

struct ConsoleModes {
  std::uint32_t input = 0;
  std::uint32_t output = 0;
};

// Puts the console input `in` and output `out` in the modes above and
// returns the modes they had. Windows: GetConsoleMode and SetConsoleMode (a
// console that refuses VT processing, before Windows 10, fails and keeps
// its modes). Linux: fails, "no pseudoconsole relay on this system": a
// Linux caller on a terminal gives its program a pseudo-terminal instead
// (os/terminal.h).
util::Result<ConsoleModes> EnterVirtualTerminal(NativeHandle in, NativeHandle out);
// Gives `in` and `out` back the modes that EnterVirtualTerminal returned;
// failures are ignored (the console may be gone).
void RestoreConsoleModes(NativeHandle in, NativeHandle out, ConsoleModes modes);

// Reads up to `size` bytes; 0 at the end of the data (a broken pipe counts
// as the end).
util::Result<std::size_t> ReadHandle(NativeHandle h, char* buf, std::size_t size);
// Writes all `size` bytes.
util::Result<void> WriteHandle(NativeHandle h, const char* buf, std::size_t size);

// An anonymous pipe: {read end, write end}. Windows: CreatePipe with both
// ends inheritable and the default buffer size. Linux: pipe2 with
// close-on-exec (the service takes the ends out of this process by itself).
util::Result<std::pair<OwnedHandle, OwnedHandle>> CreatePipe();

// Waits until the read end `h` of a pipe holds data or has no writer left,
// and reads nothing. Linux: poll. Windows: an anonymous pipe cannot be
// waited on, so PeekNamedPipe looks again after a pause that grows from
// 1 ms to 10 ms while the pipe stays empty.
util::Result<void> WaitPipeReadable(NativeHandle h);

// How many bytes the read end `h` of a pipe holds now; 0 when it is empty
// or has no writer left. Linux: FIONREAD; Windows: PeekNamedPipe.
util::Result<std::size_t> PipeBytesAvailable(NativeHandle h);

// A console read and written as UTF-8 text. Windows: ReadConsoleW and
// WriteConsoleW (a surrogate pair split between two reads is joined; a
// UTF-8 sequence cut between two writes is completed; invalid bytes show as
// U+FFFD; Ctrl-Z in the input ends it, unless `raw`: then it is a character
// like any other, as a pseudoconsole takes it). Linux: the terminal's bytes
// as they are.
class ConsoleStream {
 public:
  explicit ConsoleStream(NativeHandle h, bool raw = false) : handle_(h), raw_(raw) {}
  util::Result<std::size_t> Read(char* buf, std::size_t size);
  util::Result<std::size_t> Write(const char* buf, std::size_t size);
  util::Result<void> Close() { return handle_.Close(); }

 private:
  OwnedHandle handle_;
  [[maybe_unused]] bool raw_;  // Windows only: the Linux terminal passes its bytes as they are
  util::ConsoleInputDecoder reader_;
  util::Utf16StreamDecoder rawReader_;
  util::Utf8StreamDecoder writer_;
  std::string pending_;  // decoded input not yet handed out
};

}  // namespace os
