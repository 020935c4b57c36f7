// Windows: a child started as Spawn starts it, for tests that hold it
// while it runs (to note its id before it runs, to end it, to run many at
// once).
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "support/spawn.h"

namespace testing_support {

// Starts `program` with `options` as Spawn does, without waiting: standard
// input from the file `in` (the null device when empty), standard output
// and error into the files `out` and `err`, `flags` added to the creation
// flags (CREATE_SUSPENDED: the caller notes the child's id, then resumes
// it). False when it cannot start; otherwise the caller owns `started`'s
// handles.
bool StartChild(const std::string& program, const SpawnOptions& options, const std::filesystem::path& in,
                const std::filesystem::path& out, const std::filesystem::path& err, DWORD flags,
                PROCESS_INFORMATION& started);

}  // namespace testing_support
