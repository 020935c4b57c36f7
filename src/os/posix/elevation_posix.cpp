#include "os/posix/elevation_posix.h"

#include <unistd.h>

#include <cerrno>

#include "os/posix/subprocess_posix.h"
#include "util/cmdline.h"

namespace os {
namespace posix {
namespace {

// pkexec's exit statuses for its own failures.
constexpr std::uint32_t kPromptDismissed = 126;
constexpr std::uint32_t kNotAuthorized = 127;

}  // namespace

std::string MissingPromptText(const std::string& prompt) {
  return "this command needs administrator rights, and " + prompt +
         ", which asks for them, is missing (the package pkexec): install it, or run the command as root, which "
         "needs no prompt";
}

util::Result<std::uint32_t> RunThroughPrompt(const std::string& prompt, const ElevationRequest& request) {
  // Not there at all: say what is missing and the way without it.
  if (::access(prompt.c_str(), F_OK) != 0 && errno == ENOENT) return util::Fail(MissingPromptText(prompt));
  HelperStart start{.path = prompt, .args = {request.file}, .directory = request.directory};
  for (std::string& word : util::SplitCommandLine(request.parameters)) start.args.push_back(std::move(word));
  const pid_t pid = TRY_CTX("run " + prompt, StartHelper(start));
  const std::uint32_t code = TRY_CTX("run " + prompt, WaitForExit(P_PID, static_cast<id_t>(pid)));
  if (code == kPromptDismissed) return util::Fail(util::Error::FromSyscall("run", prompt, ECANCELED));
  if (code == kNotAuthorized) return util::Fail(util::Error::FromSyscall("run", prompt, EACCES));
  return code;
}

}  // namespace posix

// Nothing has to be set up before pkexec is started.
void PrepareElevation() {}

util::Result<std::uint32_t> RunElevated(const ElevationRequest& request) {
  return posix::RunThroughPrompt(posix::kPkexec, request);
}

}  // namespace os
