/*
 * Changes the process environment with setenv and unsetenv: an absent value removes the variable,
 * while an empty one leaves it set to an empty text.
 */
#include <cstdlib>

#include "os/env.h"
#include "support/env.h"

namespace testing_support {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(os::Getenv(name_)) {
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, previous_); }

}  // namespace testing_support
