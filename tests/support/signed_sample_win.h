// The signed acceptance sample for the tests that run it through the run
// handler (Windows, TOLVANE_ACCEPTANCE_SAMPLE). Copied into a folder of the
// test's, it does not run in place: the run handler starts it from a copy
// of its own, in the place that the server prepares at its start.
#pragma once

#include <windows.h>

#include <filesystem>
#include <vector>

#include "os/fs.h"
#include "os/image.h"
#include "support/corpora.h"
#include "support/held_directory.h"

namespace testing_support {

// Copies the sample to `to` and its signature to `to`.sign; false when the
// build has no signature for it (no signing key).
inline bool CopySignedSample(const std::filesystem::path& to) {
  const std::filesystem::path sample = HostPath(TOLVANE_ACCEPTANCE_SAMPLE);
  if (!std::filesystem::exists(sample.string() + ".sign")) return false;
  std::filesystem::copy_file(sample, to);
  std::filesystem::copy_file(sample.string() + ".sign", to.string() + ".sign");
  return true;
}

// Makes `serviceDir` the place of program copies, as the server makes its
// socket directory (os::PrepareProgramCopies).
inline bool PrepareProgramCopiesIn(const std::filesystem::path& serviceDir) {
  return os::PrepareProgramCopies(HeldTestDirectory(serviceDir)).has_value();
}

}  // namespace testing_support
