/*
 * Turns the command line into one operation and that operation's error into an exit status.
 * StartUp has to run before Main, because Main reads back the words that StartUp stores through
 * util::InitCommandLine. Dispatch gets its words, table and error writer as arguments, so it
 * neither touches the console nor ends the process itself.
 */
#include "app/commands.h"

#include <cstdlib>

#include "app/directories.h"
#include "app/install.h"
#include "app/version.h"
#include "client/client.h"
#include "client/exec.h"
#include "elevator/runner.h"
#include "os/console.h"
#include "os/process.h"
#include "server/daemon.h"
#include "server/service_mode.h"
#include "util/fault.h"
#include "util/startup.h"

namespace app {

std::span<const CommandEntry> CommandTable() {
  // Static because the returned span only points into the vector.
  static const std::vector<CommandEntry> table = {
      {"daemon", server::Daemon},
      {"exec", client::Exec},
      {"run", client::Run, kStatusRunFailed},
      {"install", Install},
      {"uninstall", Uninstall},
      {"is-installed", client::IsInstalled},
      {"local-daemon", server::LocalDaemon},
      {"version", PrintVersion},
  };
  return table;
}

int Dispatch(const std::vector<std::string>& words, std::span<const CommandEntry> table,
             const std::function<void(std::string_view)>& writeError) {
  if (words.size() < 2) return kStatusNoCommand;
  const std::string& word = words[1];
  // Preset to the failure: when no entry matches, it stands, so `foo` gives "unknown command foo"
  // and 128.
  util::Result<void> result = util::Fail("unknown command " + word);
  int failedStatus = kStatusFailed;
  for (const CommandEntry& entry : table) {
    if (entry.word == word) {
      result = entry.operation();
      failedStatus = entry.failedStatus;
      break;
    }
  }
  if (!result) {
    writeError(result.error().Message() + "\n");
    return failedStatus;
  }
  return kStatusOk;
}

void Main() {
  const int status = Dispatch(util::CommandLine(), CommandTable(),
                              [](std::string_view line) { (void)os::WriteStandardError(line); });
  // _Exit skips static destructors and atexit handlers.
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
  InitDirectories();
  // Last, since an elevated instance does not get past it: doInstall needs ExecutablePath and the
  // socket directories fixed above.
  elevator::Run();
}

}  // namespace app
