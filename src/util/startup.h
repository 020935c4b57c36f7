// Process-wide values fixed once during start-up, before any thread of the
// program's own exists, and read-only afterwards: the running executable's
// path and the command line's words.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace util {

// Fixes ExecutablePath to `path` (os::ExecutableFile() at start-up); an
// error stops the process with its text.
void InitExecutablePath(Result<std::string> path);
const std::string& ExecutablePath();

// Fixes the command-line words; an empty command line gives the executable's
// path alone. Needs InitExecutablePath first.
void InitCommandLine(std::vector<std::string> words);
const std::vector<std::string>& CommandLine();

}  // namespace util
