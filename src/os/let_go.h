// The processes the service has let go of: a program's process that was
// ended and had still not ended a while after (os::Process::Leave), or a
// process of the service's own that took a caller's descriptor for it and
// was ended the same way. Such a process is held in the kernel by a file of
// its caller's that it is closing and that does not answer (a FUSE file
// whose FLUSH is never answered stays so for as long as its daemon lives).
// It holds no thread of the service, but it is a process and its memory,
// and one of the service's tasks (systemd's TasksMax counts every process
// of the unit, the service's threads with them): each is counted against
// the user whose request it served, from the moment it is let go until it
// has ended, and that user's runs are refused while the count is at
// kMaxLetGoPerUser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace os {

// How many processes one user's requests may have let go that have not yet
// ended. A program is let go only when its process cannot end (a file its
// caller lent does not answer): an honest user meets it seldom and a hung
// network file system may leave a few, while each costs a task out of the
// unit's TasksMax (4,915 by systemd's default on a machine of 32,768 ids).
// The check comes as a run begins, so the runs a user already had going
// when its 16th was let go may still add to it: at most 16 + 63 (the rest
// of the 64 requests a user may have served at once) per user.
inline constexpr int kMaxLetGoPerUser = 16;

// The text of a run refused at the bound.
std::string LetGoBoundText();

// How many processes of `user` are let go and have not ended.
int LetGoOf(std::string_view user);

// One let-go process of `user`, counted from construction to destruction.
class LetGoCount {
 public:
  explicit LetGoCount(std::string user);
  ~LetGoCount();
  LetGoCount(const LetGoCount&) = delete;
  LetGoCount& operator=(const LetGoCount&) = delete;

 private:
  std::string user_;
};

}  // namespace os
