// The table of functions that may run with raised rights, and the elevated
// mode: an instance started as
//   <program> elevated <function name> <parameters> <result> <error>
// (the three file paths escaped as URL query components) runs that one
// function on the parameters file's JSON, writes the result file or the
// error file, and ends with status 0.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace elevator {

// A registered function as the table holds it: the JSON of its argument in,
// the JSON of its result out.
using decoratedCallable = std::function<util::Result<std::string>(std::string_view input)>;

// One entry of runnerTable.
struct runner {
  decoratedCallable callable;
};

// Function name → runner; one per process. Filled during start-up, before
// any thread of the program's own exists, and only read afterwards.
using RunnerTable = std::map<std::string, runner, std::less<>>;
RunnerTable& runnerTable();

// Start-up: makes the empty runnerTable and prepares the lazily bound entry
// point of the elevation prompt (nothing in the system is touched yet).
void Init();

// Stores `callable` under `name`; a later registration under the same name
// replaces the earlier one.
void registerRunner(const std::string& name, decoratedCallable callable);

// What the function registered under `name` returns for `input`, unchanged.
// A name that is not registered fails with "unknown function " + name.
util::Result<std::string> callRunnerLocal(std::string_view name, std::string_view input);

// The elevated mode on the words of a command line (the program's path
// first). Returns false when the second word is not exactly "elevated".
// Otherwise runs the named function and returns true after writing:
// - the result file (permission 0644) with the function's JSON result, or
// - the error file (permission 0644) with the bare message of the first
//   error (reading parameters, the function, writing the result); a failure
//   to write the error file is ignored.
// The instance runs with full rights and writes where the command line
// says, so it works only in the private directory of the call: the three
// paths must name entries of one directory, which os::ExchangeDirectory
// opens (no link followed at any component, owned by the calling user and
// writable by nobody else); the parameters must be a regular file (read
// without waiting), and the result and error files are made new.
// Stops the process (util::Stop, status 2) without writing any file when a
// path word cannot be unescaped, when a path holds a NUL byte ("elevated: a
// path holds a NUL byte"), when the paths are not entries of one directory
// ("elevated: the result and error files must be in the directory of the
// parameters file", "elevated: a path does not name a file"), when that
// directory is refused ("elevated: unsafe directory ..."), or when fewer than
// four words follow "elevated" (a hand-made command line: there is no error
// file to write to).
// Words after the fourth are ignored.
bool runElevated(const std::vector<std::string>& words);

// The elevated-mode check of start-up, on the process's command line: when
// it is an elevated one, runs it and ends the process with status 0;
// otherwise returns.
void Run();

}  // namespace elevator
