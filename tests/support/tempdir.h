// A fresh temporary directory, removed with everything in it at the end of
// the scope.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The names of the entries of `dir` that begin with `prefix` (what was
// moved aside there, say).
std::vector<std::string> EntriesStartingWith(const std::filesystem::path& dir, const std::string& prefix);

}  // namespace testing_support
