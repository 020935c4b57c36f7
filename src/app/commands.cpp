#include "app/commands.h"

#include <cstdlib>

#include "common/directories.h"
#include "app/help.h"
#include "app/install.h"
#include "app/version.h"
#include "client/client.h"
#include "client/exec.h"
#include "elevator/runner.h"
#include "os/console.h"
#include "os/process.h"
#include "os/stream.h"
#include "os/usage.h"
#include "server/daemon.h"
#include "server/service_mode.h"
#include "util/fault.h"
#include "util/startup.h"

namespace app {

std::span<const CommandEntry> CommandTable() {
  static const std::vector<CommandEntry> table = {
      {"exec", client::Exec, kStatusFailed,
       {"PROGRAM [ARGUMENTS...]", "run the signed PROGRAM with full rights; 0 once it has ended",
        "PROGRAM is an absolute path, with its signature PROGRAM.sign beside it. The service\n"
        "starts it on this process's standard input, output and error (and the handle that\n"
        "CHANNEL names, if set); this command ends when the program has ended, with 0 whatever\n"
        "its exit code. A refusal is `remote respond STATUS: TEXT` and 128. An administrator\n"
        "(root) starts the program itself, without the service or a signature check; a\n"
        "non-zero exit code is then `exit status N` and 128.\n"}},
      {"run", client::Run, kStatusRunFailed,
       {"PROGRAM [ARGUMENTS...]", "exec, ending with the program's exit code",
        "Everything as exec, but the exit status is the program's exit code. The runner's own\n"
        "failures (no program, a refusal, no service, a transport error) end with 125 and\n"
        "their line on standard error.\n"}},
      {"install", Install, kStatusFailed,
       {"", "install the service (asks for administrator rights)",
        "Removes an earlier installation, copies this executable to the installed copy, and\n"
        "registers and starts the service; waits until it runs. Without administrator rights\n"
        "it starts itself again through the system's elevation prompt; an administrator\n"
        "(root) may run it directly. What it needs is checked first: it refuses, changing\n"
        "nothing, where it cannot install (on Linux: systemd must be the system's manager).\n"}},
      {"uninstall", Uninstall, kStatusFailed,
       {"", "stop and remove the service (asks for administrator rights)",
        "Stops and deletes the service and deletes the installed copy's directory. Removing\n"
        "when nothing is installed succeeds.\n"}},
      {"is-installed", client::IsInstalled, kStatusFailed,
       {"", "0 when the service answers; otherwise the error and 128",
        "Asks the service's socket for /ping. An administrator gets 0 without asking.\n"}},
      {"local-daemon", server::LocalDaemon, kStatusFailed,
       {"", "serve run requests in this console until Ctrl+C",
        "Serves the same socket as the service, run by an administrator, its records on\n"
        "standard error. The socket file is removed on the way out.\n"}},
      {"daemon", server::Daemon, kStatusFailed,
       {"", "the service itself, as the service manager starts it",
        "Only the service manager starts it; anywhere else it answers `not a service` and 128.\n"}},
      {"version", PrintVersion, kStatusFailed,
       {"", "print the version and the built-in certificate's SHA-256 fingerprint", ""}},
      {"--version", PrintVersion, kStatusFailed,
       {"", "print the version and the built-in certificate's SHA-256 fingerprint", ""}},
  };
  return table;
}

int Dispatch(const std::vector<std::string>& words, std::span<const CommandEntry> table,
             const std::function<void(std::string_view)>& writeError, const WriteOutput& writeOutput) {
  if (words.size() < 2) return kStatusNoCommand;
  const os::UsageFacts& facts = os::NativeUsageFacts();
  const std::string& word = words[1];
  const auto find = [&](std::string_view w) -> const CommandEntry* {
    for (const CommandEntry& entry : table) {
      if (entry.word == w) return &entry;
    }
    return nullptr;
  };

  util::Result<void> result = util::Fail("unknown command " + word);
  int failedStatus = kStatusFailed;
  if (IsHelpWord(word, facts)) {
    // `help COMMAND`: that command's usage; a word that is none fails.
    if (words.size() > 2 && word == "help") {
      if (const CommandEntry* entry = find(words[2])) {
        result = writeOutput(CommandUsageText(*entry, facts));
      } else {
        result = util::Fail("unknown command " + words[2]);
      }
    } else {
      result = writeOutput(UsageText(table, facts));
    }
  } else if (const CommandEntry* entry = find(word)) {
    if (words.size() > 2 && IsCommandHelpWord(words[2], facts)) {
      // The usage alone: the operation is not called.
      result = writeOutput(CommandUsageText(*entry, facts));
    } else {
      result = entry->operation();
      failedStatus = entry->failedStatus;
    }
  }
  if (!result) {
    writeError(result.error().Message() + "\n");
    return failedStatus;
  }
  return kStatusOk;
}

void Main() {
  const int status = Dispatch(
      util::CommandLine(), CommandTable(), [](std::string_view line) { (void)os::WriteStandardError(line); },
      [](std::string_view text) {
        return os::WriteHandle(os::StandardHandle(os::StdStream::Output), text.data(), text.size());
      });
  if (status != kStatusOk) std::_Exit(status);
}

void StartUp(int argc, char** argv, const std::function<void()>& registerMore) {
  // Before anything can load a library by name.
  if (util::Result<void> restricted = os::LoadLibrariesFromSystemDirectoryOnly(); !restricted) {
    util::Stop(restricted.error().Message());
  }
  std::vector<std::string> words = os::CommandLineWords(argc, argv);
  util::InitExecutablePath(os::ExecutableFile());
  util::InitCommandLine(std::move(words));
  elevator::Init();
  RegisterInstallFunctions();
  if (registerMore) registerMore();
  common::InitDirectories();
  elevator::Run();
}

}  // namespace app
