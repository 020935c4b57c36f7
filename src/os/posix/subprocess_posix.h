// Helper programs on Linux (pkexec, systemctl): started with posix_spawn and
// waited for, with one reading of how a child ended. The product's own
// program launch (os/launch.h) has its own start, which names the program by
// descriptor, and shares the wait.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace os::posix {

struct HelperStart {
  // The program, started as it is named (never looked up through PATH); it
  // is also the first word of its command line.
  std::string path;
  // The words after the first.
  std::vector<std::string> args;
  // Where it runs; none: this process's current directory.
  std::optional<std::string> directory;
  // Standard input from /dev/null; otherwise this process's.
  bool inputFromNull = false;
  // Descriptors that become its standard output and standard error; -1:
  // this process's own.
  int output = -1;
  int errors = -1;
};

// Starts the helper with this process's environment and gives its process
// id. The error is the system's, without context.
util::Result<pid_t> StartHelper(const HelperStart& start);

// Waits for the child that `idType` and `id` name (waitid: P_PID, or P_PIDFD
// with a pidfd) to end, an interrupted wait resumed, and gives its status:
// its exit code, or 128 + the number of the signal that ended it. The error
// is the system's, without context.
util::Result<std::uint32_t> WaitForExit(idtype_t idType, id_t id);

}  // namespace os::posix
