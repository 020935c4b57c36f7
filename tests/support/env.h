// Environment variables of the test process, changed for one scope.
#pragma once

#include <optional>
#include <string>

namespace testing_support {

// Sets `name` to `value` (nullopt: removes it) in the process environment
// as the system sees it, and puts the old state back at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testing_support
