/*
 * Calls a registered function with administrator rights, directly when the process has them and
 * otherwise through a second, elevated instance of the executable. The two instances share no
 * memory: argument, result and error travel as files in a private directory made for the one call,
 * and the command line carries only the function name and the files' paths. The caller writes the
 * parameters, launches, waits for the exit code, then reads the answer before the directory is
 * removed. The pieces taken from RemoteSystem can be replaced one by one.
 */
#include "elevator/remote.h"

#include <random>

#include "elevator/escape.h"
#include "elevator/runner.h"
#include "os/admin.h"
#include "os/system_error.h"
#include "os/path_defaults.h"
#include "os/process.h"
#include "os/tempfiles.h"
#include "util/startup.h"
#include "util/scope.h"

namespace elevator {
namespace {

constexpr std::string_view kDirectoryPrefix = "tolvane-runas-";
constexpr int kDirectoryAttempts = 10000;
constexpr unsigned kParametersPermission = 0600;

std::uint32_t RandomNumber() {
  // Uniqueness does not rest on this number: createTempDirectory draws again when the name exists.
  std::random_device device;
  return static_cast<std::uint32_t>(device());
}

char Separator() { return os::NativePathDefaults().style == os::PathStyle::Windows ? '\\' : '/'; }

std::string Join(std::string_view directory, std::string_view name) {
  std::string path(directory);
  // A base that already ends in a separator gets no second one.
  if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += Separator();
  path += name;
  return path;
}

// A new private directory "tolvane-runas-<n>" in the user's
// temporary-files directory; a name that is taken is drawn again.
util::Result<std::string> createTempDirectory(const std::function<std::uint32_t()>& randomNumber) {
  const std::string base = TRY(os::UserTempDirectory());
  for (int attempt = 0; attempt < kDirectoryAttempts; ++attempt) {
    std::string path = Join(base, std::string(kDirectoryPrefix) + std::to_string(randomNumber()));
    // False means the name is taken, and only that leads to another draw; a real error returns at
    // once instead of being repeated up to 10000 times.
    if (TRY(os::CreatePrivateDirectory(path))) return path;
  }
  return util::Fail("mkdirtemp " + Join(base, std::string(kDirectoryPrefix) + "*") + ": " +
                    std::to_string(kDirectoryAttempts) + " names tried, all taken");
}

// The text as the system takes it: its bytes and a NUL, so it must hold no
// NUL of its own.
util::Result<std::string> toCString(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return util::Fail(os::InvalidArgument());
  return std::string(text);
}

}  // namespace

bool isAdmin() { return os::IsAdmin(); }

RemoteSystem ProductRemoteSystem() {
  RemoteSystem system;
  system.isAdmin = isAdmin;
  // The path is looked up when the call needs it, not when the RemoteSystem is built.
  system.executable = [] { return util::ExecutablePath(); };
  system.randomNumber = RandomNumber;
  system.launch = os::RunElevated;
  return system;
}

std::string parametersLine(std::string_view funcName, std::string_view parametersPath, std::string_view resultPath,
                           std::string_view errorPath) {
  std::string line = "elevated ";
  // The name goes in unescaped, which relies on checkFunctionName having refused blanks and
  // quotation marks at registration.
  line.append(funcName);
  // The order is fixed by runElevated, which takes parameters, result and error by position. The
  // path C:\a b travels as C%3A%5Ca+b, still one word.
  for (const std::string_view path : {parametersPath, resultPath, errorPath}) {
    line += ' ';
    line += QueryEscape(path);
  }
  return line;
}

util::Result<std::string> callRunnerRemote(std::string_view funcName, std::string_view argument) {
  return callRunnerRemote(ProductRemoteSystem(), funcName, argument);
}

util::Result<std::string> callRunnerRemote(const RemoteSystem& system, std::string_view funcName,
                                           std::string_view argument) {
  // With the rights already there, no file is written and no prompt appears.
  if (system.isAdmin()) return callRunnerLocal(funcName, argument);

  const std::string directory = TRY(createTempDirectory(system.randomNumber));
  // Set up right after the directory exists, so that every early return below removes it too. On
  // the normal way out the return value is built first, so the result has been read by the time
  // the files go.
  const auto removeDirectory = util::scope_exit([&] { os::RemoveTree(directory); });

  const std::string parametersPath = Join(directory, "parameters.json");
  const std::string resultPath = Join(directory, "result.json");
  const std::string errorPath = Join(directory, "error.txt");
  // Must be complete before the launch, since the elevated instance reads it as its first step.
  TRY(os::WriteWholeFile(parametersPath, argument, kParametersPermission));

  os::ElevationRequest request;
  // The Windows shell verb that asks for elevation.
  request.verb = TRY_CTX("convert verb to c-str", toCString("runas"));
  request.file = TRY_CTX("convert executable path to c-str", toCString(system.executable()));
  // Not the caller's current directory: the elevated instance would hold
  // it, and uninstall run from the installed folder could not remove it.
  const std::string systemDirectory = TRY(os::SystemDirectory());
  request.directory = TRY_CTX("convert directory to c-str", toCString(systemDirectory));
  request.parameters = TRY_CTX("convert parameters to c-str",
                               toCString(parametersLine(funcName, parametersPath, resultPath, errorPath)));

  const std::uint32_t exitCode = TRY(system.launch(request));

  // Looked at before the exit code, because an elevated instance whose function failed writes this
  // file and still ends with status 0. Failing to read it is the normal case and means that no
  // error was reported.
  if (auto message = os::ReadTextFile(errorPath)) return util::Fail(std::move(*message));
  if (exitCode == 0) return os::ReadTextFile(resultPath);
  // Reached when the instance ended with a nonzero status and left no error file, as when
  // runElevated stops with status 2 over a bad path.
  return util::Fail("unknown");
}

}  // namespace elevator
