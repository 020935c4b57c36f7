#include "os/posix/elevation_posix.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/cmdline.h"

extern char** environ;

namespace os {
namespace posix {
namespace {

// pkexec's exit statuses for its own failures.
constexpr int kPromptDismissed = 126;
constexpr int kNotAuthorized = 127;

util::Error RunError(const std::string& prompt, int code) {
  return util::Error::Wrap("run " + prompt, util::Error::FromSystem(static_cast<util::SystemCode>(code)));
}

}  // namespace

util::Result<std::uint32_t> RunThroughPrompt(const std::string& prompt, const ElevationRequest& request) {
  std::vector<std::string> words{prompt, request.file};
  for (std::string& word : util::SplitCommandLine(request.parameters)) words.push_back(std::move(word));
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (const int e = posix_spawn_file_actions_init(&actions); e != 0) return util::Fail(RunError(prompt, e));
  int e = posix_spawn_file_actions_addchdir_np(&actions, request.directory.c_str());
  pid_t pid = -1;
  if (e == 0) e = posix_spawn(&pid, prompt.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return util::Fail(RunError(prompt, e));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return util::Fail(RunError(prompt, errno));
  }
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  const int code = WEXITSTATUS(status);
  if (code == kPromptDismissed) return util::Fail(RunError(prompt, ECANCELED));
  if (code == kNotAuthorized) return util::Fail(RunError(prompt, EACCES));
  return static_cast<std::uint32_t>(code);
}

}  // namespace posix

void PrepareElevation() {}

util::Result<std::uint32_t> RunElevated(const ElevationRequest& request) {
  return posix::RunThroughPrompt(posix::kPkexec, request);
}

}  // namespace os
