// The Linux elevation prompt, with the prompt program named: RunElevated is
// RunThroughPrompt("/usr/bin/pkexec", ...). Tests name a program that
// starts the file without raising rights (/usr/bin/env) to run the same
// start and wait.
#pragma once

#include <string>

#include "os/elevation.h"

namespace os::posix {

inline constexpr char kPkexec[] = "/usr/bin/pkexec";

// The error when `prompt` is not there: "this command needs administrator
// rights, and /usr/bin/pkexec, which asks for them, is missing (the
// package pkexec): install it, or run the command as root, which needs no
// prompt".
std::string MissingPromptText(const std::string& prompt);

// Runs `prompt` with the file and the words of the parameters (split by the
// command-line rules) in `request.directory`, waits for it and returns its
// exit code; 126 and 127 are the prompt's own failures (see RunElevated);
// a prompt that does not exist gives MissingPromptText.
util::Result<std::uint32_t> RunThroughPrompt(const std::string& prompt, const ElevationRequest& request);

}  // namespace os::posix
