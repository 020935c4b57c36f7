/*
 * Changes the process environment with SetEnvironmentVariableW, where a null value removes the
 * variable; both ends of a ScopedEnv go through Put.
 */
#include <windows.h>

#include "os/env.h"
#include "os/win32/wide_win.h"
#include "support/env.h"

namespace testing_support {
namespace {

void Put(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wname = *os::win32::ToWide(name);
  if (value) SetEnvironmentVariableW(wname.c_str(), os::win32::ToWide(*value)->c_str());
  else SetEnvironmentVariableW(wname.c_str(), nullptr);
}

}  // namespace

// The old value must be read before Put overwrites it.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(os::Getenv(name_)) {
  Put(name_, value);
}

ScopedEnv::~ScopedEnv() { Put(name_, old_); }

}  // namespace testing_support
