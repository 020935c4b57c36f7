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

// `dir` held open as the server holds its socket directory (without
// sharing deletion), for what is made relative to it.
inline os::HeldDirectory HeldTestDirectory(const std::filesystem::path& dir) {
  std::vector<os::OwnedHandle> handles;
  handles.emplace_back(CreateFileW(dir.wstring().c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return os::HeldDirectory(dir.string(), std::move(handles));
}

// Makes `serviceDir` the place of program copies, as the server makes its
// socket directory (os::PrepareProgramCopies).
inline bool PrepareProgramCopiesIn(const std::filesystem::path& serviceDir) {
  return os::PrepareProgramCopies(HeldTestDirectory(serviceDir)).has_value();
}

}  // namespace testing_support
