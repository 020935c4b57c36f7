// Runs the built executable as a child process and collects what it leaves:
// exit status, standard output and standard error (through files, so a
// chatty child can never block).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/handle.h"

namespace testing_support {

struct SpawnOptions {
  // Words after the program's path. On Windows they are quoted into the
  // command line so that they split back unchanged.
  std::vector<std::string> args;
  // Windows only: the text after the program's quoted path and one blank,
  // used as it is instead of `args`.
  std::optional<std::string> rawArgs;
  // Variables to set (a value) or remove (nullopt) in the child's
  // environment; the rest is inherited.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct SpawnResult {
  int status = -1;
  std::string out;
  std::string err;
};

SpawnResult Spawn(const std::string& program, const SpawnOptions& options);

// Runs `program` with `commandLine` after its path and one blank: on
// Windows the text as it is; on Linux its words as the command-line rules
// (util::SplitCommandLine) give them.
SpawnResult SpawnCommandLine(const std::string& program, const std::string& commandLine);

// The path of the executable under test (TOLVANE_EXE), as the host sees it.
std::string ExecutableUnderTest();
// The path of the probe program (tests/fixtures/probe.cpp).
std::string ProbeExecutable();

// Opens a file as a handle that a started program may inherit; creates
// (truncates) it when `write`.
os::OwnedHandle OpenForChild(const std::string& path, bool write);

// Like OpenForChild, but every child started from now on inherits it
// (Linux: without close-on-exec), as a caller hands a channel to exec.
os::OwnedHandle OpenInherited(const std::string& path, bool write);

// Whether the process `pid` still runs: not ended (Windows); there and no
// zombie (Linux: a process whose parent has gone may wait to be reaped).
bool ProcessRuns(unsigned long pid);

// The path of tests/fixtures/elevated_fixture, as the host sees it.
std::string ElevatedFixture();

}  // namespace testing_support
