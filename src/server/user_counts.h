// Counts kept per user (the connection's peer, by os::PeerUserId; "" for a
// peer whose user cannot be told), each with the same bound: one user at
// the bound never holds another user back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace server {

class UserCounts {
 public:
  explicit UserCounts(std::int64_t bound) : bound_(bound) {}

  // Adds `delta` to `user`'s count (negative: takes it off); false, adding
  // nothing, when a rise would pass the bound.
  bool Add(const std::string& user, std::int64_t delta) {
    std::lock_guard lock(mutex_);
    std::int64_t& count = counts_[user];
    if (delta > 0 && count + delta > bound_) {
      if (count == 0) counts_.erase(user);
      return false;
    }
    count += delta;
    if (count <= 0) counts_.erase(user);
    return true;
  }

 private:
  const std::int64_t bound_;
  std::mutex mutex_;
  std::map<std::string, std::int64_t, std::less<>> counts_;
};

}  // namespace server
