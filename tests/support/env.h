// Environment variables of the test process, set for one scope.
#pragma once

#include <optional>
#include <string>

namespace testing_support {

// Sets `name` to `value` (or removes it for nullopt) and restores the
// earlier state at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Sets or removes one variable of the test process.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

}  // namespace testing_support
