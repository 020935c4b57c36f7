#include "elevator/runner.h"

#include <cstdlib>

#include "elevator/escape.h"
#include "os/elevation.h"
#include "os/path_defaults.h"
#include "os/tempfiles.h"
#include "util/fault.h"
#include "util/startup.h"

namespace elevator {

namespace {

// Words after "elevated": the function name and the three paths.
constexpr std::size_t kElevatedWords = 4;

constexpr unsigned kOutputPermission = 0644;

// The three files of the call, as entries of the one directory that holds
// them all.
struct Exchange {
  os::ExchangeDirectory directory;
  std::string parameters, result, error;
};

// The directory part and the name of `path`.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const char* separators = os::NativePathDefaults().style == os::PathStyle::Windows ? "\\/" : "/";
  const std::size_t at = path.find_last_of(separators);
  if (at == std::string::npos) return {"", path};
  return {path.substr(0, at == 0 ? 1 : at), path.substr(at + 1)};
}

// The elevated instance writes only into the private directory that the
// caller made for the call: the three paths must name entries of one
// directory, which ExchangeDirectory::Open accepts. Anything else stops
// the instance before any file is touched.
Exchange openExchange(const std::string (&paths)[3]) {
  const auto [directory, parameters] = splitPath(paths[0]);
  const auto [resultDirectory, result] = splitPath(paths[1]);
  const auto [errorDirectory, error] = splitPath(paths[2]);
  for (const std::string* entry : {&parameters, &result, &error}) {
    if (entry->empty() || *entry == "." || *entry == "..") util::Stop("elevated: a path does not name a file");
  }
  if (directory.empty() || resultDirectory != directory || errorDirectory != directory) {
    util::Stop("elevated: the result and error files must be in the directory of the parameters file");
  }
  auto opened = os::ExchangeDirectory::Open(directory);
  if (!opened) util::Stop("elevated: " + opened.error().Message());
  return Exchange{std::move(*opened), parameters, result, error};
}

}  // namespace

RunnerTable& runnerTable() {
  static RunnerTable table;
  return table;
}

void Init() {
  runnerTable().clear();
  os::PrepareElevation();
}

void registerRunner(const std::string& name, decoratedCallable callable) {
  runnerTable().insert_or_assign(name, runner{std::move(callable)});
}

util::Result<std::string> callRunnerLocal(std::string_view name, std::string_view input) {
  const auto found = runnerTable().find(name);
  if (found == runnerTable().end()) return util::Fail("unknown function " + std::string(name));
  return found->second.callable(input);
}

bool runElevated(const std::vector<std::string>& words) {
  if (words.size() < 2 || words[1] != "elevated") return false;
  if (words.size() < 2 + kElevatedWords) {
    util::Stop("elevated: expected a function name and the parameters, result and error paths");
  }
  const std::string& name = words[2];
  std::string paths[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto path = QueryUnescape(words[3 + i]);
    if (!path) util::Stop(path.error().Message());
    if (path->find('\0') != std::string::npos) util::Stop("elevated: a path holds a NUL byte");
    paths[i] = std::move(*path);
  }
  const Exchange exchange = openExchange(paths);

  const util::Result<void> outcome = [&]() -> util::Result<void> {
    const std::string input = TRY(exchange.directory.ReadFile(exchange.parameters));
    const std::string output = TRY(callRunnerLocal(name, input));
    return exchange.directory.WriteFile(exchange.result, output, kOutputPermission);
  }();
  if (!outcome) (void)exchange.directory.WriteFile(exchange.error, outcome.error().Message(), kOutputPermission);
  return true;
}

void Run() {
  if (runElevated(util::CommandLine())) std::_Exit(0);
}

}  // namespace elevator
