/*
 * Prepares process-wide state in StartUp, then maps the first word after the program name to an
 * operation and its result to an exit status. Main feeds Dispatch the command line that StartUp
 * stored, so StartUp has to come first.
 */
#include "windows/main.h"

#include <cstdlib>

#include "elevator/runner.h"
#include "os/console.h"
#include "os/process.h"
#include "util/paths.h"
#include "windows/client.h"
#include "windows/daemon.h"
#include "windows/exec.h"
#include "windows/install.h"
#include "windows/paths.h"
#include "windows/service.h"
#include "windows/version.h"

namespace windows {

std::span<const CommandEntry> CommandTable() {
  // Static because the returned span only points into the vector.
  static const std::vector<CommandEntry> table = {
      {"daemon", Daemon},
      {"exec", Exec},
      {"run", Run, kStatusRunFailed},
      {"install", Install},
      {"uninstall", Uninstall},
      {"is-installed", IsInstalled},
      {"local-daemon", LocalDaemon},
      {"version", PrintVersion},
  };
  return table;
}

int Dispatch(const std::vector<std::string>& words, std::span<const CommandEntry> table,
             const std::function<void(std::string_view)>& writeError) {
  if (words.size() < 2) return kStatusNoCommand;
  const std::string& word = words[1];
  // Starts as a failure, so a word that matches no entry falls through to the error path: {"prog",
  // "foo"} writes "unknown command foo" and returns kStatusFailed, while a failing "run" returns
  // kStatusRunFailed.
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
  // _Exit skips atexit handlers and static destructors; on success Main simply returns.
  if (status != kStatusOk) std::_Exit(status);
}

void StartUp(int argc, char** argv, const std::function<void()>& registerMore) {
  std::vector<std::string> words = os::CommandLineWords(argc, argv);
  util::InitExecutablePath(os::ExecutableFile());
  util::InitCommandLine(std::move(words));
  elevator::Init();
  // Registration sits between elevator::Init and elevator::Run; an empty registerMore is skipped,
  // since calling it would throw.
  RegisterInstallFunctions();
  if (registerMore) registerMore();
  InitDirectories();
  elevator::Run();
}

}  // namespace windows
