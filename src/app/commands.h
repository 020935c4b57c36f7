// Command dispatch: the second word of the command line chooses one
// operation of the command table; its error becomes the error line and exit
// status 128 (125 for run). The help words and COMMAND --help print usage
// instead (app/help.h).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace app {

// A command operation: reads the command line and environment itself where
// it needs them; an empty error on success.
using Command = std::function<util::Result<void>()>;

inline constexpr int kStatusOk = 0;
inline constexpr int kStatusNoCommand = 1;
inline constexpr int kStatusFailed = 128;
// `run`'s own failures (the program's exit code is its status otherwise):
// 125, as env, timeout, nice and chroot report theirs.
inline constexpr int kStatusRunFailed = 125;

// What the usage texts say of a command (app/help.h).
struct CommandHelp {
  std::string_view arguments;  // what follows the word on the usage line
  std::string_view summary;    // one line, in the list of all commands
  std::string_view details;    // COMMAND --help: the lines after the summary
};

struct CommandEntry {
  std::string_view word;
  Command operation;
  // The exit status when the operation fails.
  int failedStatus = kStatusFailed;
  CommandHelp help;
};

// Writes a text to standard output; an error when it cannot.
using WriteOutput = std::function<util::Result<void>(std::string_view)>;

// The commands that this build has.
std::span<const CommandEntry> CommandTable();

// Dispatches `words` against `table`: fewer than two words → 1 and nothing
// written; a help word (IsHelpWord) → the usage text through `writeOutput`
// (`help COMMAND`: that command's), 0; a word in the table followed by
// --help or -h (or a help word of the platform's own, "/?") → that
// command's usage, 0, and the operation is not called; a word not in the
// table (compared byte for byte) → the error "unknown command <word>"; an
// operation's error → its text and one line feed through `writeError`, the
// entry's failedStatus (128 but for `run`); otherwise 0. A usage text that
// cannot be written is a failure (128).
int Dispatch(const std::vector<std::string>& words, std::span<const CommandEntry> table,
             const std::function<void(std::string_view)>& writeError, const WriteOutput& writeOutput);

// Dispatches the process's command line. Ends the process with 1 or 128, or
// returns normally (status 0).
void Main();

// The start-up in its fixed order, before any thread of the program's own
// exists: libraries loaded by name from the system directory only
// (os::LoadLibrariesFromSystemDirectoryOnly; a failure stops the process);
// the command line split; ExecutablePath fixed (a failure stops the
// process) and the command-line words kept; the empty function table and
// the lazily bound elevation prompt (elevator::Init); doInstall, then
// doUninstall registered; then `registerMore` (a test executable's own
// functions); SocketDirectory fixed (InstallDirectory is computed at its
// first call); the elevated-mode check, which ends an elevated instance. Returns when this is no elevated
// instance.
void StartUp(int argc, char** argv, const std::function<void()>& registerMore = {});

}  // namespace app
