/*
 * Walks the environment entries backwards so that the last one for a name wins, restores their
 * order, then adds SYSTEMROOT if it is wanted and absent.
 */
#include "server/environ.h"

#include <algorithm>
#include <unordered_set>

#include "util/ascii.h"

namespace server {
namespace {

std::string NameOf(const std::string& entry, bool foldCase) {
  // Starting at the second character, "=C:=C:\" gives the name "=C:". Without a later '=', find
  // returns npos and substr takes the whole entry as the name.
  auto eq = entry.find('=', entry.empty() ? 0 : 1);
  std::string name = entry.substr(0, eq);
  return foldCase ? util::LowerAscii(name) : name;
}

}  // namespace

std::vector<std::string> CompleteEnvironment(const std::vector<std::string>& entries, const EnvironmentRules& rules) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> reversed;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (seen.insert(NameOf(*it, rules.foldCase)).second) reversed.push_back(*it);
  }
  std::vector<std::string> out(reversed.rbegin(), reversed.rend());
  if (rules.systemRoot) {
    // SYSTEMROOT is looked for without regard to case.
    const bool present = std::any_of(out.begin(), out.end(), [](const std::string& e) {
      return NameOf(e, true) == "systemroot";
    });
    if (!present) out.push_back("SYSTEMROOT=" + *rules.systemRoot);
  }
  return out;
}

}  // namespace server
