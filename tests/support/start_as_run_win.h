// A program started as the run handler starts one (Windows): its three
// standard streams on one file, a tree of its own and the image-load
// policy, for the tests that drive the handler's own steps.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "os/launch.h"
#include "support/corpora.h"
#include "support/spawn.h"

namespace testing_support {

struct Ran {
  std::uint32_t exitCode = 99;
  std::string out;
};

// Starts `o` (path, image, arguments, working directory and environment
// given) with standard input, output and error on the file `outPath`,
// waits for it and returns its exit code and what it wrote there.
inline Ran StartAsRun(os::LaunchOptions o, const std::string& outPath) {
  Ran ran;
  {
    os::OwnedHandle out = OpenForChild(outPath, true);
    o.stdIn = o.stdOut = o.stdErr = out.get();
    o.ownTree = true;
    o.systemLibrariesFirst = true;
    auto p = os::Launch(o);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    if (!p) return ran;
    ran.exitCode = p->Wait().value_or(98);
  }
  ran.out = ReadFileBytes(outPath);
  return ran;
}

}  // namespace testing_support
