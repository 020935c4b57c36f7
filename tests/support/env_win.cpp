#include <windows.h>

#include <cstdlib>

#include "os/env.h"
#include "os/win32/wide_win.h"
#include "support/env.h"

namespace testing_support {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  // The process environment, which the program reads, and the C runtime's
  // copy.
  const std::wstring wname = *os::win32::ToWide(name);
  SetEnvironmentVariableW(wname.c_str(), value ? os::win32::ToWide(*value)->c_str() : nullptr);
  _putenv_s(name.c_str(), value ? value->c_str() : "");
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(os::Getenv(name_)) {
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, previous_); }

}  // namespace testing_support
