/*
 * Starts a helper with posix_spawn and waits for its end. The caller keeps the process id from
 * StartHelper and must pass it to WaitForExit, or the ended child stays a zombie.
 */
#include "os/posix/subprocess_posix.h"

#include <fcntl.h>
#include <spawn.h>

#include <cerrno>
#include <signal.h>

extern char** environ;

namespace os::posix {
namespace {

util::Error SystemError(int code) { return util::Error::FromSystem(static_cast<util::SystemCode>(code)); }

}  // namespace

util::Result<pid_t> StartHelper(const HelperStart& start) {
  std::vector<std::string> words{start.path};
  words.insert(words.end(), start.args.begin(), start.args.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, which must therefore stay alive and unchanged until
  // the spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (const int e = posix_spawn_file_actions_init(&actions); e != 0) return util::Fail(SystemError(e));
  // These calls return their error code instead of setting errno. The first failure skips the
  // remaining steps, but the actions are still destroyed.
  int e = 0;
  if (start.directory) e = posix_spawn_file_actions_addchdir_np(&actions, start.directory->c_str());
  if (e == 0 && start.inputFromNull) e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate does not inherit close-on-exec, so a pipe end made with O_CLOEXEC reaches the
  // helper as 1 or 2.
  if (e == 0 && start.output >= 0) e = posix_spawn_file_actions_adddup2(&actions, start.output, 1);
  if (e == 0 && start.errors >= 0) e = posix_spawn_file_actions_adddup2(&actions, start.errors, 2);
  pid_t pid = -1;
  if (e == 0) e = posix_spawn(&pid, start.path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return util::Fail(SystemError(e));
  return pid;
}

util::Result<std::uint32_t> WaitForExit(idtype_t idType, id_t id) {
  siginfo_t info{};
  while (::waitid(idType, id, &info, WEXITED) != 0) {
    if (errno != EINTR) return util::Fail(SystemError(errno));
  }
  // si_status holds the exit code here, otherwise the signal's number: SIGTERM (15) gives 143.
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return static_cast<std::uint32_t>(128 + info.si_status);
}

}  // namespace os::posix
