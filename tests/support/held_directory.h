// A test's directory held open as the server holds its socket directory,
// for what the product makes relative to it.
#pragma once

#include <filesystem>

#include "os/fs.h"

namespace testing_support {

// `dir` held open (Windows: without sharing deletion); an empty hold when it
// cannot be opened, which the product's relative opens then refuse.
os::HeldDirectory HeldTestDirectory(const std::filesystem::path& dir);

}  // namespace testing_support
