// Starting a program with an explicit set of inherited handles, waiting for
// it and ending it. The one launcher behind the run handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/handle.h"
#include "os/native.h"
#include "util/error.h"

namespace os {

struct LaunchOptions {
  // The program as named, made absolute (see AbsolutePath). It names the
  // program in errors ("fork/exec <path>: ...") and is what Windows starts
  // when no image is given.
  std::string path;
  // The open, verified program. Windows: the program is started by the
  // final path of this handle, suspended, checked to be this very file
  // (same volume and file id), and only then resumed. Linux: these bytes
  // are executed themselves (execveat on the descriptor); the path is not
  // looked up again. Invalid: start `path` as it is.
  NativeHandle image = HandleTraits::Invalid();
  // The argument list, its first element included. Windows: encoded into a
  // command line by util::ComposeCommandLine. Linux: passed as it is.
  std::vector<std::string> args;
  // Empty: the current directory.
  std::string workingDir;
  // The complete environment, NAME=value entries.
  std::vector<std::string> env;
  // The program's standard input, output and error.
  NativeHandle stdIn = HandleTraits::Invalid();
  NativeHandle stdOut = HandleTraits::Invalid();
  NativeHandle stdErr = HandleTraits::Invalid();
  // One more handle the program inherits under the same value (Windows:
  // listed as it is; Linux: the same descriptor number). Nothing else is
  // inherited.
  std::optional<NativeHandle> channel;
};

class Process {
 public:
  Process() = default;
  Process(OwnedHandle handle, std::uint32_t id) : handle_(std::move(handle)), id_(id) {}

  std::uint32_t Id() const { return id_; }
  // Waits without time limit and returns the exit code (Linux: the exit
  // status, or 128 + the signal number).
  util::Result<std::uint32_t> Wait();
  // Ends the program if it still runs: Windows TerminateProcess with exit
  // code 1 on a copy of the handle; Linux SIGKILL through the pidfd. Safe to
  // call from another thread than Wait, also after the program has ended.
  void Terminate() const;

 private:
  OwnedHandle handle_;  // process handle / pidfd
  std::uint32_t id_ = 0;
};

// Errors of the start read "fork/exec <path>: <system text>".
util::Result<Process> Launch(const LaunchOptions& options);

// Makes every later Launch of this process start its program from a
// launcher that holds no descriptor but what that start needs. For a server,
// called before it holds any file a caller chose. Linux: a new process's
// copy of the descriptor table closes the files of every other request as
// the program executes, and closing a file of a file system that stopped
// answering (FUSE) waits for it; the launcher is forked here, once
// (os/posix/launcher_posix.h). Windows: nothing to do; a program inherits
// only the handles its start lists (PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
util::Result<void> StartLauncher();

// The absolute form of a path, taken against the current directory
// (Windows GetFullPathNameW; Linux lexically).
util::Result<std::string> AbsolutePath(const std::string& path);

// The process's own environment as NAME=value entries.
std::vector<std::string> CurrentEnvironment();

// How the platform compares environment names, and the SYSTEMROOT entry a
// Windows program needs (nullopt on Linux).
bool EnvironmentNamesFoldCase();
std::optional<std::string> SystemRootForChildren();

}  // namespace os
