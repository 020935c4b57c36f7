// Windows has no pseudo-terminals of this kind: a console caller's program
// gets a pseudoconsole (os/launch.h), and a record's "terminal" key is
// skipped (TerminalSessionsAvailable).
#include "os/terminal.h"

namespace os {

namespace {
util::Error noTerminals() { return util::Error::New("no pseudo-terminal on this system"); }
}  // namespace

bool TerminalSessionsAvailable() { return false; }

util::Result<PseudoTerminal> OpenPseudoTerminal(NativeHandle, ConsoleSize) { return util::Fail(noTerminals()); }
util::Result<void> SetTerminalSize(NativeHandle, ConsoleSize) { return util::Fail(noTerminals()); }
bool InForeground(NativeHandle) { return false; }
util::Result<std::string> TakeTypedAhead(NativeHandle) { return util::Fail(noTerminals()); }
util::Result<TerminalModes> EnterRawMode(NativeHandle) { return util::Fail(noTerminals()); }
void RestoreTerminalModes(NativeHandle, const TerminalModes&) {}
util::Result<bool> WaitReadable(NativeHandle, std::chrono::milliseconds) { return util::Fail(noTerminals()); }
util::Result<void> HandleTerminalSignals(std::function<void(TerminalEvent)>) { return util::Fail(noTerminals()); }
bool TypedSuspendForLeader(NativeHandle, const char*, std::size_t) { return false; }
void SuspendSelf() {}
util::Result<std::pair<OwnedHandle, OwnedHandle>> CreateJobControlPair() { return util::Fail(noTerminals()); }
util::Result<void> SendJobControl(NativeHandle, char) { return util::Fail(noTerminals()); }
util::Result<std::optional<char>> ReceiveJobControl(NativeHandle, std::chrono::milliseconds) {
  return util::Fail(noTerminals());
}

}  // namespace os
