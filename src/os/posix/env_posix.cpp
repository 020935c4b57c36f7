/*
 * Looks up environment variables, keeping an unset one (nullopt) apart from an empty one.
 */
#include <cstdlib>

#include "os/env.h"

namespace os {

std::optional<std::string> Getenv(std::string_view name) {
  // An embedded NUL would cut the name short and look up another variable.
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace os
