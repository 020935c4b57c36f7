// Running a registered function with administrator rights from an instance
// that may lack them: the elevated call through the elevation prompt.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "os/elevation.h"
#include "util/error.h"

namespace elevator {

// True when the process has administrator rights (the probe of os/admin.h);
// never cached, never fails.
bool isAdmin();

// What callRunnerRemote takes from the system. The product's is
// ProductRemoteSystem(); tests replace pieces of it.
struct RemoteSystem {
  std::function<bool()> isAdmin;                // isAdmin
  std::function<std::string()> executable;      // util::ExecutablePath
  std::function<std::uint32_t()> randomNumber;  // std::random_device
  std::function<util::Result<std::uint32_t>(const os::ElevationRequest&)> launch;  // os::RunElevated
};

// The system's own pieces.
RemoteSystem ProductRemoteSystem();

// Runs the function registered under `funcName` on `argument` (JSON) with
// administrator rights and returns its result (JSON):
// - with administrator rights: callRunnerLocal in this process;
// - otherwise: a new private directory "tolvane-runas-<random>" in the
//   user's temporary-files directory gets "parameters.json" (permission
//   0600); the executable is started through the elevation prompt with
//     elevated <funcName> <parameters> <result> <error>
//   (the paths of "parameters.json", "result.json" and "error.txt", each
//   escaped with QueryEscape) in the current directory, and waited for.
//   Then: an "error.txt" that can be read is the error (its whole content,
//   even when empty); else, with exit code 0, the content of "result.json"
//   or its read error; else the error "unknown". The directory is removed
//   with everything in it on every way out.
// Errors of its own: "convert verb to c-str: %w", "convert executable path
// to c-str: %w", "convert directory to c-str: %w" and "convert parameters to
// c-str: %w" for a text that holds a NUL byte; the directory, parameters
// file, current directory and launch errors unchanged.
util::Result<std::string> callRunnerRemote(const RemoteSystem& system, std::string_view funcName,
                                           std::string_view argument);

// callRunnerRemote over ProductRemoteSystem().
util::Result<std::string> callRunnerRemote(std::string_view funcName, std::string_view argument);

// The elevated command line after the program's path: "elevated", the
// function name as it is, and the three paths escaped, joined by blanks.
std::string parametersLine(std::string_view funcName, std::string_view parametersPath, std::string_view resultPath,
                           std::string_view errorPath);

}  // namespace elevator
