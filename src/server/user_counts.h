// Counts kept per user (the connection's peer, by os::PeerUserId; "" for a
// peer whose user cannot be told), each with the same bound: one user at
// the bound never holds another user back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <utility>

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

// One unit of a user's count, taken by Take and given back when the slot
// ends.
class UserSlot {
 public:
  // The slot, or null when `user` is at the bound.
  static std::unique_ptr<UserSlot> Take(std::shared_ptr<UserCounts> counts, std::string user) {
    if (!counts->Add(user, 1)) return nullptr;
    return std::unique_ptr<UserSlot>(new UserSlot(std::move(counts), std::move(user)));
  }
  ~UserSlot() { counts_->Add(user_, -1); }
  UserSlot(const UserSlot&) = delete;
  UserSlot& operator=(const UserSlot&) = delete;

  const std::string& User() const { return user_; }

 private:
  UserSlot(std::shared_ptr<UserCounts> counts, std::string user) : counts_(std::move(counts)), user_(std::move(user)) {}
  std::shared_ptr<UserCounts> counts_;
  std::string user_;
};

}  // namespace server
