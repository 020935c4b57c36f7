#include "support/tempdir.h"

#include <atomic>
#include <chrono>
#include <random>
#include <string>

#include "os/fs.h"

namespace testing_support {

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 gen(rd() ^ static_cast<unsigned long long>(
                                 std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int i = 0; i < 100; ++i) {
    auto candidate = std::filesystem::temp_directory_path() / ("tolvane-test-" + std::to_string(gen() % 1000000000));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

// Removed by the product's own RemoveAll: under Wine, libstdc++'s
// remove_all crashed now and then walking a folder whose entries were going
// at the same time (a program's run folder, removed as its run ended).
TempDir::~TempDir() {
  const std::u8string utf8 = path_.u8string();
  (void)os::RemoveAll(std::string(utf8.begin(), utf8.end()));
}

std::vector<std::string> EntriesStartingWith(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

}  // namespace testing_support
