#include "client/pipe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "os/launch.h"
#include "os/stream.h"
#include "os/terminal.h"
#include "os/thread.h"
#include "protocol/console_sizes.h"
#include "util/close.h"
#include "util/fault.h"

namespace client {

namespace {

StreamObject MakeStandard(os::StdStream which, const char* name) {
  return StreamObject{os::StandardHandle(which), name};
}

// One relay, shared by its thread and finishRelays. The thread closes its
// own end of the pipe when it ends (and an input console); the end handed
// out as a standard stream is the client's until finishRelays.
//
// An output relay reads only what the pipe holds, and only under the lock,
// so that finishRelays can tell, under the same lock, how many bytes are
// still owed to the console: those in the pipe and those read and not yet
// written.
//
// A relay of a pseudoconsole's stream (`vt`) passes its console's input raw
// (Ctrl-Z too), and its output is waited for to its end: the pipe is the
// pseudoconsole host's alone, never the program's, and the host goes once
// the service has closed the pseudoconsole after the program's end.
struct Relay {
  bool output;
  bool vt;
  os::ConsoleStream console;
  os::OwnedHandle reader;  // "/dev/pipe/reader"
  os::OwnedHandle writer;  // "/dev/pipe/writer"
  std::mutex mutex;        // guards the closing of reader and writer, and the counts
  std::condition_variable progress;
  std::uint64_t read = 0;     // bytes taken from the pipe (output)
  std::uint64_t written = 0;  // of those, bytes passed on to the console
  bool done = false;

  Relay(bool out, bool virtualTerminal, os::NativeHandle consoleHandle, os::OwnedHandle r, os::OwnedHandle w)
      : output(out),
        vt(virtualTerminal),
        console(consoleHandle, virtualTerminal),
        reader(std::move(r)),
        writer(std::move(w)) {}

  void Run() {
    std::vector<char> buf(kRelayBuffer);
    while (output ? RelayOutput(buf) : RelayInput(buf)) {
    }
    std::lock_guard lock(mutex);
    // At the end of input only the console and the write end go: the read
    // end may not have been taken by the service yet. An output console
    // stays open: the command's own last line goes there after the relay.
    if (!output) util::CloseSilent(console);
    if (output) util::CloseSilent(reader);
    util::CloseSilent(writer);
    done = true;
    progress.notify_all();
  }

  // One piece of typed input into the pipe; false at the input's end.
  bool RelayInput(std::vector<char>& buf) {
    auto n = console.Read(buf.data(), buf.size());
    return n && *n > 0 && os::WriteHandle(writer.get(), buf.data(), *n);
  }

  // One piece of the program's output onto the console; false at the end
  // of the pipe (every writer gone) or when the console fails.
  bool RelayOutput(std::vector<char>& buf) {
    if (!os::WaitPipeReadable(reader.get())) return false;
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex);
      auto held = os::PipeBytesAvailable(reader.get());
      if (!held) return false;
      // A pipe that holds nothing after the wait has no writer left; its
      // read ends at once.
      auto got = os::ReadHandle(reader.get(), buf.data(), std::clamp<std::size_t>(*held, 1, buf.size()));
      if (!got || *got == 0) return false;
      n = *got;
      read += n;
    }
    const bool shown = console.Write(buf.data(), n).has_value();
    {
      std::lock_guard lock(mutex);
      written += n;
    }
    progress.notify_all();
    return shown;
  }

  // Closes the client's own copy of the end it handed out. For output,
  // then waits until the console has what the pipe held at that moment
  // (the program has ended, so that is all it wrote), not for the pipe's
  // end: a process the program left behind may hold it open for long.
  // A pseudoconsole's output is waited for to its end.
  void Finish() {
    std::unique_lock lock(mutex);
    util::CloseSilent(output ? writer : reader);
    if (!output || done) return;
    if (vt) {
      progress.wait(lock, [&] { return done; });
      return;
    }
    auto held = os::PipeBytesAvailable(reader.get());
    const std::uint64_t owed = read + (held ? *held : 0);
    progress.wait(lock, [&] { return done || written >= owed; });
  }
};

std::vector<std::shared_ptr<Relay>>& Relays() {
  static std::vector<std::shared_ptr<Relay>> relays;
  return relays;
}

// The watch of the console's size beside a pseudoconsole relay: every
// kSizeWatch it reads the size of the console's window and, when it has
// changed, writes it on the sizes pipe (protocol::ConsoleSizeRecord), whose
// read end the record names for the service. It writes only while the pipe
// holds little, so a service that never reads it (an older one) cannot
// block it. Once stopped (finishRelays) it closes both ends itself.
struct SizeWatch {
  static constexpr std::chrono::milliseconds kSizeWatch{100};
  static constexpr std::size_t kMaxUnread = 1024;

  os::NativeHandle console;
  os::ConsoleSize last;
  os::OwnedHandle reader;
  os::OwnedHandle writer;
  std::atomic<bool> stop = false;

  SizeWatch(os::NativeHandle c, os::ConsoleSize size, os::OwnedHandle r, os::OwnedHandle w)
      : console(c), last(size), reader(std::move(r)), writer(std::move(w)) {}

  void Run() {
    while (!stop) {
      std::this_thread::sleep_for(kSizeWatch);
      if (stop) break;
      const auto size = os::ConsoleWindowSize(console);
      if (!size || *size == last) continue;
      const auto unread = os::PipeBytesAvailable(reader.get());
      if (!unread) break;
      if (*unread > kMaxUnread) continue;
      const std::string record = protocol::EncodeConsoleSize({size->columns, size->rows});
      if (!os::WriteHandle(writer.get(), record.data(), record.size())) break;
      last = *size;
    }
    util::CloseSilent(writer);
    util::CloseSilent(reader);
  }
};

// The pseudoconsole relay, when the relay is one: the console's size as it
// was sent, the watch of its later sizes, and the modes to give the
// console back.
struct VirtualTerminal {
  os::ConsoleSize size;
  os::ConsoleModes modes;
  os::NativeHandle input;
  os::NativeHandle output;
  std::shared_ptr<SizeWatch> sizes;
};
std::optional<VirtualTerminal>& virtualTerminal() {
  static std::optional<VirtualTerminal> vt;
  return vt;
}

StreamObject startRelay(const StreamObject& stream, bool output, bool vt) {
  auto pipe = os::CreatePipe();
  if (!pipe) util::Stop(pipe.error().Message());
  auto relay = std::make_shared<Relay>(output, vt, stream.handle, std::move(pipe->first), std::move(pipe->second));
  StreamObject replacement = output ? StreamObject{relay->writer.get(), "/dev/pipe/writer"}
                                    : StreamObject{relay->reader.get(), "/dev/pipe/reader"};
  auto started = os::StartDetachedThread([relay] { relay->Run(); });
  if (!started) util::Stop(started.error().Message());
  Relays().push_back(relay);
  return replacement;
}

// When all three standard streams are the console, the system has
// pseudoconsoles and the service serves them: one relay of the console's
// input into the program's pseudoconsole, one of its VT output onto the
// console (standard output and error are the same pipe: the program's are
// the pseudoconsole's).
bool startVirtualTerminal(const std::function<bool()>& served) {
  const StreamObject in = StandardInput(), out = StandardOutput(), err = StandardError();
  if (!os::PseudoConsoleAvailable() || !isConsole(in.handle) || !isConsole(out.handle) || !isConsole(err.handle)) {
    return false;
  }
  if (!served || !served()) return false;
  const auto size = os::ConsoleWindowSize(out.handle);
  if (!size) return false;
  auto sizesPipe = os::CreatePipe();
  if (!sizesPipe) util::Stop(sizesPipe.error().Message());
  auto sizes = std::make_shared<SizeWatch>(out.handle, *size, std::move(sizesPipe->first), std::move(sizesPipe->second));
  auto modes = os::EnterVirtualTerminal(in.handle, out.handle);
  if (!modes) return false;
  auto watching = os::StartDetachedThread([sizes] { sizes->Run(); });
  if (!watching) util::Stop(watching.error().Message());
  virtualTerminal() = VirtualTerminal{*size, *modes, in.handle, out.handle, sizes};
  StandardInput() = startRelay(in, false, true);
  StandardOutput() = startRelay(out, true, true);
  StandardError() = StandardOutput();
  return true;
}

// The pseudo-terminal relay, when the caller is on a terminal and the
// system has terminal sessions (Linux): the program's standard streams that
// are the caller's terminal are the terminal end of a pseudo-terminal that
// this process opened, the caller's typing goes raw into its controller
// end, and what the program writes there comes out on the caller's
// terminal. The caller's terminal is in raw mode only while this process is
// in its foreground, and gets its modes back on every way out (finishRelays,
// a stop, an ending signal).
struct TerminalRelay {
  static constexpr std::chrono::milliseconds kLook{200};
  // After the program's end, the output is passed on until the terminal
  // end has no holder left, or until it has been quiet for kQuiet, and for
  // kDrain at most: a process the program left behind may hold it, and
  // write to it, for long. What the program wrote before its end is in the
  // pseudo-terminal's buffers then, some 64 KiB at most.
  static constexpr std::chrono::milliseconds kQuiet{100};
  static constexpr std::chrono::milliseconds kDrain{2000};

  os::NativeHandle input = os::HandleTraits::Invalid();  // the caller's standard input, when it is a terminal
  os::NativeHandle output;  // the caller's terminal that shows the program's output
  os::OwnedHandle controller;
  os::OwnedHandle terminal;  // this process's copy of the terminal end, until finishRelays
  os::OwnedHandle jobControl;     // this process's end of the job-control socket pair
  os::OwnedHandle serviceEnd;     // the end the record names
  std::mutex mutex;  // guards the fields below and every change of the caller's terminal modes
  std::condition_variable progress;
  std::optional<os::TerminalModes> raw;  // the modes to give back while the terminal is raw
  bool stoppedWithProgram = false;
  bool finished = false;  // the program has ended: no more input, no more raw mode
  bool draining = false;  // finishRelays waits for the output's end
  bool outputDone = false;

  // Raw mode, when this process may have it: the input is a terminal and
  // this process is in its foreground. Under the lock.
  void enterRaw() {
    if (raw || finished || !os::HandleTraits::IsValid(input) || !os::InForeground(input)) return;
    // What was typed before reaches the program as typed (an end of file
    // too), although the line editing that took it was the caller's.
    if (auto typed = os::TakeTypedAhead(input); typed && !typed->empty()) {
      (void)os::WriteHandle(controller.get(), typed->data(), typed->size());
    }
    if (auto modes = os::EnterRawMode(input)) raw = std::move(*modes);
  }
  void leaveRaw() {
    if (!raw) return;
    os::RestoreTerminalModes(input, *raw);
    raw.reset();
  }
  void resize() {
    if (const auto size = os::ConsoleWindowSize(output)) (void)os::SetTerminalSize(controller.get(), *size);
  }

  void OnSignal(os::TerminalEvent event) {
    std::lock_guard lock(mutex);
    switch (event) {
      case os::TerminalEvent::Resized: resize(); break;
      case os::TerminalEvent::Suspended:
      case os::TerminalEvent::Ending: leaveRaw(); break;
      case os::TerminalEvent::Continued:
        resize();
        enterRaw();
        if (stoppedWithProgram) (void)os::SendJobControl(jobControl.get(), os::kContinueProgram);
        stoppedWithProgram = false;
        progress.notify_all();
        break;
    }
  }

  // The caller's typing into the controller, only while this process is in
  // the terminal's foreground: in the background it neither reads (which
  // would stop it) nor swallows what is typed for another job.
  void RelayInput() {
    std::vector<char> buf(kRelayBuffer);
    for (;;) {
      {
        std::unique_lock lock(mutex);
        if (finished) return;
        if (!os::InForeground(input)) {
          progress.wait_for(lock, kLook);
          continue;
        }
        enterRaw();
      }
      auto ready = os::WaitReadable(input, kLook);
      if (!ready) return;
      if (!*ready) continue;
      {
        std::lock_guard lock(mutex);
        if (finished) return;
      }
      auto n = os::ReadHandle(input, buf.data(), buf.size());
      if (!n) {
        // Read in the background (EIO), or a terminal hung up: look again
        // after a while.
        std::unique_lock lock(mutex);
        progress.wait_for(lock, kLook);
        continue;
      }
      if (*n == 0) return;
      const bool suspends = os::TypedSuspendForLeader(controller.get(), buf.data(), *n);
      if (!os::WriteHandle(controller.get(), buf.data(), *n)) return;
      if (suspends) (void)os::SendJobControl(jobControl.get(), os::kSuspendProgram);
    }
  }

  // The program's output onto the caller's terminal, to the end of the
  // terminal end (no holder left: EIO) or, once the program has ended,
  // until it is quiet. A terminal that fails to take it loses it, so that
  // the program never blocks on a full pseudo-terminal.
  void RelayOutput() {
    std::vector<char> buf(kRelayBuffer);
    bool shown = true;
    std::optional<std::chrono::steady_clock::time_point> drainEnds;
    for (;;) {
      bool quietEnds;
      {
        std::lock_guard lock(mutex);
        quietEnds = draining;
      }
      if (quietEnds && !drainEnds) drainEnds = std::chrono::steady_clock::now() + kDrain;
      if (drainEnds && std::chrono::steady_clock::now() >= *drainEnds) break;
      auto ready = os::WaitReadable(controller.get(), quietEnds ? kQuiet : kLook);
      if (!ready) break;
      if (!*ready) {
        if (quietEnds) break;
        continue;
      }
      auto n = os::ReadHandle(controller.get(), buf.data(), buf.size());
      if (!n || *n == 0) break;
      if (shown) shown = os::WriteHandle(output, buf.data(), *n).has_value();
    }
    std::lock_guard lock(mutex);
    outputDone = true;
    progress.notify_all();
  }

  // The service's word that the program has stopped (Ctrl+Z at its
  // terminal): this process stops with it, as the caller's shell expects of
  // a job; going on again (fg, bg) continues the program (OnSignal).
  void RelayJobControl() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (finished) return;
      }
      auto message = os::ReceiveJobControl(jobControl.get(), kLook);
      if (!message || **message == '\0') return;
      if (!*message || **message != os::kProgramStopped) continue;
      {
        std::lock_guard lock(mutex);
        stoppedWithProgram = true;
      }
      os::SuspendSelf();
    }
  }

  // Once the answer has come: the program's output to its end, then the
  // caller's terminal gets its modes back.
  void Finish() {
    std::unique_lock lock(mutex);
    util::CloseSilent(terminal);
    util::CloseSilent(serviceEnd);
    draining = true;
    progress.wait(lock, [&] { return outputDone; });
    finished = true;
    leaveRaw();
    progress.notify_all();
  }
};
std::shared_ptr<TerminalRelay>& terminalRelay() {
  static std::shared_ptr<TerminalRelay> relay;
  return relay;
}

// When the caller's standard streams hold a terminal and the system has
// terminal sessions: a pseudo-terminal for the program (see TerminalRelay).
// False, changing nothing, when no pseudo-terminal can be had.
bool startPseudoTerminal() {
  if (!os::TerminalSessionsAvailable()) return false;
  StreamObject* streams[] = {&StandardInput(), &StandardOutput(), &StandardError()};
  const bool onTerminal[] = {isConsole(streams[0]->handle), isConsole(streams[1]->handle),
                             isConsole(streams[2]->handle)};
  os::NativeHandle shows = os::HandleTraits::Invalid();
  for (int i : {1, 2, 0}) {
    if (onTerminal[i] && !os::HandleTraits::IsValid(shows)) shows = streams[i]->handle;
  }
  if (!os::HandleTraits::IsValid(shows)) return false;
  const auto size = os::ConsoleWindowSize(shows).value_or(os::ConsoleSize{80, 24});
  auto pty = os::OpenPseudoTerminal(onTerminal[0] ? streams[0]->handle : shows, size);
  if (!pty) return false;
  auto pair = os::CreateJobControlPair();
  if (!pair) return false;
  auto relay = std::make_shared<TerminalRelay>();
  if (onTerminal[0]) relay->input = streams[0]->handle;
  relay->output = shows;
  relay->controller = std::move(pty->controller);
  relay->terminal = std::move(pty->terminal);
  relay->jobControl = std::move(pair->first);
  relay->serviceEnd = std::move(pair->second);
  // Before any thread of the relay starts, so that none of them takes the
  // terminal's signals.
  if (auto handled = os::HandleTerminalSignals([relay](os::TerminalEvent e) { relay->OnSignal(e); }); !handled) {
    util::Stop(handled.error().Message());
  }
  {
    std::lock_guard lock(relay->mutex);
    relay->enterRaw();
  }
  for (auto body : {&TerminalRelay::RelayOutput, &TerminalRelay::RelayJobControl}) {
    if (auto started = os::StartDetachedThread([relay, body] { ((*relay).*body)(); }); !started) {
      util::Stop(started.error().Message());
    }
  }
  if (os::HandleTraits::IsValid(relay->input)) {
    if (auto started = os::StartDetachedThread([relay] { relay->RelayInput(); }); !started) {
      util::Stop(started.error().Message());
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (onTerminal[i]) *streams[i] = StreamObject{relay->terminal.get(), "/dev/pts"};
  }
  terminalRelay() = relay;
  return true;
}

}  // namespace

StreamObject& StandardInput() {
  static StreamObject s = MakeStandard(os::StdStream::Input, "/dev/stdin");
  return s;
}
StreamObject& StandardOutput() {
  static StreamObject s = MakeStandard(os::StdStream::Output, "/dev/stdout");
  return s;
}
StreamObject& StandardError() {
  static StreamObject s = MakeStandard(os::StdStream::Error, "/dev/stderr");
  return s;
}

bool isConsole(os::NativeHandle h) { return os::IsConsole(h); }

StreamObject replaceConsole(const StreamObject& stream, bool output) {
  if (!isConsole(stream.handle)) return stream;
  return startRelay(stream, output, false);
}

void initializePipe(const std::function<bool()>& pseudoConsoleServed) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (startVirtualTerminal(pseudoConsoleServed)) return;
    if (startPseudoTerminal()) return;
    StandardInput() = replaceConsole(StandardInput(), false);
    StandardOutput() = replaceConsole(StandardOutput(), true);
    StandardError() = replaceConsole(StandardError(), true);
  });
}

std::optional<os::ConsoleSize> PseudoConsoleSize() {
  if (!virtualTerminal()) return std::nullopt;
  return virtualTerminal()->size;
}

std::optional<os::NativeHandle> ConsoleSizesPipe() {
  if (!virtualTerminal()) return std::nullopt;
  return virtualTerminal()->sizes->reader.get();
}

std::optional<os::NativeHandle> TerminalControl() {
  if (!terminalRelay()) return std::nullopt;
  return terminalRelay()->serviceEnd.get();
}

void finishRelays() {
  if (const auto& relay = terminalRelay()) relay->Finish();
  for (const auto& relay : Relays()) relay->Finish();
  if (const auto& vt = virtualTerminal()) {
    vt->sizes->stop = true;
    os::RestoreConsoleModes(vt->input, vt->output, vt->modes);
  }
}

}  // namespace client
