#include "elevator/runner.h"

#include <cstdlib>

#include "elevator/escape.h"
#include "os/elevation.h"
#include "os/tempfiles.h"
#include "util/fault.h"
#include "util/paths.h"

namespace elevator {

namespace {

// Words after "elevated": the function name and the three paths.
constexpr std::size_t kElevatedWords = 4;

constexpr unsigned kOutputPermission = 0644;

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
    paths[i] = std::move(*path);
  }
  const std::string& parametersPath = paths[0];
  const std::string& resultPath = paths[1];
  const std::string& errorPath = paths[2];

  const util::Result<void> outcome = [&]() -> util::Result<void> {
    const std::string input = TRY(os::ReadTextFile(parametersPath));
    const std::string output = TRY(callRunnerLocal(name, input));
    return os::WriteWholeFile(resultPath, output, kOutputPermission);
  }();
  if (!outcome) (void)os::WriteWholeFile(errorPath, outcome.error().Message(), kOutputPermission);
  return true;
}

void Run() {
  if (runElevated(util::CommandLine())) std::_Exit(0);
}

}  // namespace elevator
