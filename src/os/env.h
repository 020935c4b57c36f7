// The process environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace os {

// The value of an environment variable as UTF-8; nullopt when unset or when
// the name cannot be asked for (it holds a NUL or '=').
std::optional<std::string> Getenv(std::string_view name);

}  // namespace os
