// The environment of a started program: the service's own list, the
// CHANNEL entry, and the platform's rules for repeated names.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace server {

struct EnvironmentRules {
  bool foldCase;                          // names compared without regard to case (Windows)
  std::optional<std::string> systemRoot;  // appended as SYSTEMROOT=... when no entry has that name
};

// Keeps only the last occurrence of each name, in the order of those last
// occurrences; then appends SYSTEMROOT when the rules ask for it. A name is
// the text before the first '=' after the first character (Windows keeps
// entries such as "=C:=C:\\").
std::vector<std::string> CompleteEnvironment(const std::vector<std::string>& entries, const EnvironmentRules& rules);

}  // namespace server
