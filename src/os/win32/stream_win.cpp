/*
 * Gives access to the standard streams, pipes and the console behind one set of byte-oriented
 * calls. ReadHandle and WriteHandle move bytes unchanged, while ConsoleStream converts between
 * UTF-8 and the console's UTF-16 and keeps its state between calls, so one object has to serve a
 * whole stream. Read returns 0 for end of input in both. EnterVirtualTerminal hands back the
 * earlier console modes, which the caller keeps for RestoreConsoleModes.
 */
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "os/stream.h"
#include "os/win32/console_text_win.h"

namespace os {

NativeHandle StandardHandle(StdStream which) {
  // Indexed by the value of StdStream, so the order here must match the enumerators: input,
  // output, error.
  static const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  return GetStdHandle(ids[static_cast<int>(which)]);
}

std::uint64_t StreamValue(NativeHandle h) { return HandleTraits::IsValid(h) ? HandleValue(h) : ~std::uint64_t{0}; }

util::Result<OwnedHandle> OpenNullDevice(StdStream which) {
  const DWORD access = which == StdStream::Input ? GENERIC_READ : GENERIC_WRITE;
  OwnedHandle device(CreateFileW(L"\\\\.\\NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
  if (!device) return util::Fail(util::Error::FromSyscall("open", "\\\\.\\NUL", GetLastError()));
  return device;
}

bool IsConsole(NativeHandle h) {
  DWORD mode;
  return GetConsoleMode(h, &mode) != 0;
}

std::optional<ConsoleSize> ConsoleWindowSize(NativeHandle h) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(h, &info)) return std::nullopt;
  // The window's edges are inclusive, hence the + 1: Left 0 and Right 119 make 120 columns. This
  // is the visible window, not the scroll-back buffer.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  if (columns <= 0 || rows <= 0) return std::nullopt;
  return ConsoleSize{static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows)};
}

util::Result<ConsoleModes> EnterVirtualTerminal(NativeHandle in, NativeHandle out) {
  DWORD input = 0, output = 0;
  if (!GetConsoleMode(in, &input) || !GetConsoleMode(out, &output)) {
    return util::Fail(util::Error::FromSyscall("GetConsoleMode", GetLastError()));
  }
  if (!SetConsoleMode(out, VirtualTerminalOutputMode(output))) {
    return util::Fail(util::Error::FromSyscall("SetConsoleMode", GetLastError()));
  }
  if (!SetConsoleMode(in, VirtualTerminalInputMode(input))) {
    // The error is saved first because putting the output mode back may overwrite it. After a
    // failure neither mode stays changed.
    const DWORD error = GetLastError();
    SetConsoleMode(out, output);
    return util::Fail(util::Error::FromSyscall("SetConsoleMode", error));
  }
  return ConsoleModes{input, output};
}

void RestoreConsoleModes(NativeHandle in, NativeHandle out, ConsoleModes modes) {
  SetConsoleMode(in, modes.input);
  SetConsoleMode(out, modes.output);
}

util::Result<std::size_t> ReadHandle(NativeHandle h, char* buf, std::size_t size) {
  DWORD n = 0;
  // The size parameter is a DWORD, so a request is capped at 1 GiB; a larger buffer just gets a
  // short read.
  if (!ReadFile(h, buf, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n, nullptr)) {
    const DWORD e = GetLastError();
    // The last writer has closed its end, which for a pipe is the normal end of input and not an
    // error.
    if (e == ERROR_BROKEN_PIPE) return std::size_t{0};
    return util::Fail(util::Error::FromSystem(e));
  }
  return static_cast<std::size_t>(n);
}

util::Result<void> WriteHandle(NativeHandle h, const char* buf, std::size_t size) {
  while (size > 0) {
    DWORD n = 0;
    if (!WriteFile(h, buf, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n, nullptr)) {
      return util::Fail(util::Error::FromLastSystemError());
    }
    if (n == 0) return util::Fail(util::Error::FromSystem(ERROR_WRITE_FAULT));  // never spin
    buf += n;
    size -= n;
  }
  return {};
}

util::Result<std::pair<OwnedHandle, OwnedHandle>> CreatePipe() {
  // TRUE makes both ends inheritable by child processes.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  static_assert(sizeof sa == 24);
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return util::Fail(util::Error::FromLastSystemError());
  return std::make_pair(OwnedHandle(r), OwnedHandle(w));
}

util::Result<std::size_t> PipeBytesAvailable(NativeHandle h) {
  DWORD n = 0;
  // Without a buffer the peek only counts the waiting bytes and leaves them in the pipe.
  if (!PeekNamedPipe(h, nullptr, 0, nullptr, &n, nullptr)) {
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE) return std::size_t{0};
    return util::Fail(util::Error::FromSystem(e));
  }
  return static_cast<std::size_t>(n);
}

util::Result<void> WaitPipeReadable(NativeHandle h) {
  // Peeking does not block, so the wait polls with pauses of 1, 2, 4, 8 and then 10 ms: quick for
  // prompt data, cheap for a long wait.
  DWORD pause = 1;
  while (true) {
    DWORD n = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &n, nullptr)) {
      const DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE) return {};  // no writer left: a read ends at once
      return util::Fail(util::Error::FromSystem(e));
    }
    if (n > 0) return {};
    Sleep(pause);
    pause = std::min<DWORD>(pause * 2, 10);
  }
}

util::Result<std::size_t> ConsoleStream::Read(char* buf, std::size_t size) {
  while (pending_.empty()) {
    // Checked only once pending_ is empty, so text typed before the Ctrl-Z is delivered before the
    // 0 that ends the input. Raw mode has no such end.
    if (!raw_ && reader_.Ended()) return std::size_t{0};
    // At most 3 UTF-8 bytes per UTF-16 unit.
    std::vector<wchar_t> units(std::max<std::size_t>(1, std::min<std::size_t>(size / 3, 8192)));
    DWORD n = 0;
    if (!ReadConsoleW(handle_.get(), units.data(), static_cast<DWORD>(units.size()), &n, nullptr)) {
      return util::Fail(util::Error::FromLastSystemError());
    }
    // No characters is no end of input: a line read that Ctrl+C or
    // Ctrl+Break interrupted (while this process ignores them) returns so.
    // Only Ctrl-Z (reader_) or a failure ends the input.
    if (n == 0) continue;
    const std::u16string_view piece(reinterpret_cast<const char16_t*>(units.data()), n);
    // The result may be empty, for instance when the units complete no character yet; the loop
    // then reads on, since returning 0 would signal the end.
    pending_ = raw_ ? rawReader_.Feed(piece) : reader_.Feed(piece);
  }
  const std::size_t n = std::min(size, pending_.size());
  std::memcpy(buf, pending_.data(), n);
  pending_.erase(0, n);
  return n;
}

util::Result<std::size_t> ConsoleStream::Write(const char* buf, std::size_t size) {
  TRY(win32::WriteConsoleText(handle_.get(), writer_.Feed(std::string_view(buf, size))));
  // The count is of UTF-8 bytes taken from the caller, not of UTF-16 units written.
  return size;
}

}  // namespace os
