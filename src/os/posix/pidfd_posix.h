// What the kernel tells of a pidfd's process in one call (PIDFD_GET_INFO,
// Linux 6.13), as its interface lays it out (linux/pidfd.h; older headers
// lack it). An older kernel answers ENOTTY (or EINVAL); a process that has
// been waited for, ESRCH. The ids are as this process's user namespace
// sees them, as SO_PEERCRED gives them.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

namespace os::posix {

struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t pid, tgid, ppid;
  std::uint32_t ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  std::int32_t exitCode;
};
static_assert(sizeof(PidfdInfo) == 64);
inline constexpr std::uint64_t kPidfdInfoCreds = std::uint64_t{1} << 1;
inline constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

// Whether all four user ids are `uid` and all four group ids `gid`. Not
// instrumented by AddressSanitizer: the launcher's program process, which
// runs on a stack of its own, calls it.
__attribute__((no_sanitize("address"))) inline bool IdsAreAll(const PidfdInfo& info, std::uint32_t uid, std::uint32_t gid) {
  return info.ruid == uid && info.euid == uid && info.suid == uid && info.fsuid == uid && info.rgid == gid &&
         info.egid == gid && info.sgid == gid && info.fsgid == gid;
}

}  // namespace os::posix
