/*
 * Keeps the executable's path and the command-line words in function-local statics, which the Init
 * functions fill by move and the getters return by reference.
 */
#include "util/startup.h"

#include "util/fault.h"

namespace util {
namespace {

std::string& ExePath() {
  static std::string path;
  return path;
}

std::vector<std::string>& Words() {
  static std::vector<std::string> words;
  return words;
}

}  // namespace

void InitExecutablePath(Result<std::string> path) {
  if (!path) Stop(path.error().Message());
  ExePath() = std::move(*path);
}

const std::string& ExecutablePath() { return ExePath(); }

void InitCommandLine(std::vector<std::string> words) {
  // The fallback word is copied from the path, which must be set by now.
  if (words.empty()) words.push_back(ExecutablePath());
  Words() = std::move(words);
}

const std::vector<std::string>& CommandLine() { return Words(); }

}  // namespace util
