#include "os/let_go.h"

#include <functional>
#include <map>
#include <mutex>

namespace os {

namespace {

struct Counts {
  std::mutex lock;
  std::map<std::string, int, std::less<>> byUser;
};
// Never destroyed: a process may be reaped while the service exits.
Counts& counts() {
  static Counts& c = *new Counts;
  return c;
}

}  // namespace

std::string LetGoBoundText() {
  return "too many programs of this user that were let go and have not ended (" + std::to_string(kMaxLetGoPerUser) +
         ")";
}

int LetGoOf(std::string_view user) {
  std::lock_guard lock(counts().lock);
  const auto it = counts().byUser.find(user);
  return it == counts().byUser.end() ? 0 : it->second;
}

LetGoCount::LetGoCount(std::string user) : user_(std::move(user)) {
  std::lock_guard lock(counts().lock);
  ++counts().byUser[user_];
}

LetGoCount::~LetGoCount() {
  std::lock_guard lock(counts().lock);
  const auto it = counts().byUser.find(user_);
  if (it != counts().byUser.end() && --it->second <= 0) counts().byUser.erase(it);
}

}  // namespace os
