#include "os/posix/resolve_posix.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "util/scope.h"

namespace os::posix {
namespace {

int OpenAt2(const std::string& path, int flags, unsigned long long resolve) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = resolve;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

util::Error IdentityError(const FileSystemCaller& c, const std::string& path, std::string_view call, int e) {
  return util::Error::Wrap("resolve " + path + " as user " + std::to_string(c.uid), util::Error::FromSyscall(call, e));
}

using Capabilities = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;

bool GetCapabilities(Capabilities& into) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, into.data()) == 0;
}
bool SetCapabilities(const Capabilities& to) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, to.data()) == 0;
}

// The identity of a thread as a lookup found it, to be given back to it.
struct ThreadIdentity {
  uid_t uid[3] = {};
  gid_t gid[3] = {};
  std::vector<gid_t> groups;  // sorted, as the kernel keeps them
  Capabilities caps{};
};

// The changes TakeIdentity made, to be undone.
enum Changed : unsigned { kGroups = 1, kGroupIds = 2, kUserIds = 4 };

// Takes the caller's identity for the calling thread: the raw system calls
// change the calling thread only (glibc's wrappers would change every
// thread of the process). Of the user ids the effective one alone (the
// file-system id follows it): the kernel judges files by the file-system
// id and a user namespace's owner by the effective one (the caller's own
// namespaces' /proc/PID/... are the caller's to name), and the real and
// saved ids, which stay the service's, are what it lets another process
// judge the thread by: a thread with the caller's real or saved id would
// take the caller's signals (SIGSTOP or SIGKILL by tgkill to that one
// thread stops or ends the whole service, for as long as the caller's own
// FUSE file system keeps the lookup waiting), its limits (prlimit, the
// process's) and its I/O priority. As root tools do, the lookup therefore
// does not reach a FUSE mount made without allow_other, which serves only
// a process whose ids are all its owner's. What the kernel lets an owner
// of the effective id change (nice value, scheduling policy, CPUs, I/O
// priority) it refuses for a thread whose permitted capabilities are not
// the changer's too (cap_safe_nice), and the thread keeps them throughout.
// The group ids, real, effective and saved, and the groups are the
// caller's. The kernel takes the effective capabilities away as the
// effective id leaves 0 unless the process keeps them
// (SECBIT_NO_SETUID_FIXUP), and gives them back when it returns; with a
// real or saved id of 0 it keeps the permitted ones. The effective ones
// are emptied here too, so that none of them counts in the lookup either
// way.
// With `from` (the thread's own identity) the groups and the group ids that
// are the caller's already are left as they are. `changed` tells what was
// changed, also when a later step fails.
util::Result<void> TakeIdentity(const FileSystemCaller& c, const std::string& path, const ThreadIdentity* from,
                                unsigned& changed) {
  changed = 0;
  std::vector<gid_t> groups(c.groups.begin(), c.groups.end());
  std::ranges::sort(groups);
  if (!from || from->groups != groups) {
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
      return util::Fail(IdentityError(c, path, "setgroups", errno));
    }
    changed |= kGroups;
  }
  if (!from || from->gid[0] != c.gid || from->gid[1] != c.gid || from->gid[2] != c.gid) {
    if (::syscall(SYS_setresgid, c.gid, c.gid, c.gid) != 0) return util::Fail(IdentityError(c, path, "setresgid", errno));
    changed |= kGroupIds;
  }
  if (::syscall(SYS_setresuid, -1, c.uid, -1) != 0) return util::Fail(IdentityError(c, path, "setresuid", errno));
  changed |= kUserIds;
  if (static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) != c.uid) return util::Fail(IdentityError(c, path, "setfsuid", EPERM));
  Capabilities caps{};
  if (!GetCapabilities(caps)) return util::Fail(IdentityError(c, path, "capget", errno));
  if (std::ranges::any_of(caps, [](const auto& d) { return d.effective != 0; })) {
    for (auto& d : caps) d.effective = 0;
    if (!SetCapabilities(caps)) return util::Fail(IdentityError(c, path, "capset", errno));
  }
  return {};
}

std::optional<ThreadIdentity> SaveIdentity() {
  ThreadIdentity id;
  if (::syscall(SYS_getresuid, &id.uid[0], &id.uid[1], &id.uid[2]) != 0 ||
      ::syscall(SYS_getresgid, &id.gid[0], &id.gid[1], &id.gid[2]) != 0 || !GetCapabilities(id.caps)) {
    return std::nullopt;
  }
  const long count = ::syscall(SYS_getgroups, 0, nullptr);
  if (count < 0) return std::nullopt;
  id.groups.resize(static_cast<std::size_t>(count));
  if (::syscall(SYS_getgroups, id.groups.size(), id.groups.data()) != count) return std::nullopt;
  std::ranges::sort(id.groups);
  return id;
}

// Gives the thread its saved identity back, undoing what TakeIdentity
// `changed`, the capabilities to change ids first (the thread kept them as
// permitted ones; once they are raised again they are what they were,
// unless the thread had fewer in effect). A thread that cannot be given its
// identity back would go on with a caller's: the process ends instead, and
// its service manager starts it again.
void RestoreIdentity(const ThreadIdentity& id, unsigned changed, const FileSystemCaller& c) {
  Capabilities able = id.caps;
  for (auto& d : able) d.effective = d.permitted;
  const bool allInEffect = std::ranges::equal(able, id.caps, [](const auto& a, const auto& b) {
    return a.effective == b.effective;
  });
  const bool ids = (changed & kUserIds) != 0;
  const char* failed = nullptr;
  if (ids && !SetCapabilities(able)) failed = "capset";
  if (!failed && ids && ::syscall(SYS_setresuid, id.uid[0], id.uid[1], id.uid[2]) != 0) failed = "setresuid";
  if (!failed && (changed & kGroupIds) && ::syscall(SYS_setresgid, id.gid[0], id.gid[1], id.gid[2]) != 0) {
    failed = "setresgid";
  }
  if (!failed && (changed & kGroups) && ::syscall(SYS_setgroups, id.groups.size(), id.groups.data()) != 0) {
    failed = "setgroups";
  }
  if (!failed && ids && !allInEffect && !SetCapabilities(id.caps)) failed = "capset";
  if (failed == nullptr) return;
  const int e = errno;
  std::fprintf(stderr, "tolvane-runas: a thread cannot take its own identity back after a lookup as user %u (%s: %s)\n",
               c.uid, failed, std::strerror(e));
  std::abort();
}

// Whether a thread can take a caller's identity and give it back: a change
// of the effective user id alone leaves the permitted capabilities (and
// the ambient ones) as they are unless it takes the thread's last id of 0
// (an effective 0 with real and saved ids of another user's), which only
// the keep-caps flag would survive. Otherwise each lookup runs on a thread
// of its own that takes the identity for good.
bool Reversible(const ThreadIdentity& id) { return id.uid[0] == 0 || id.uid[2] == 0 || id.uid[1] != 0; }

// Whether the thread's current identity may enter the directory `located`:
// the kernel's own search check on it, with the thread's file-system ids and
// effective capabilities (AT_EACCESS), as chdir makes it.
int MayEnter(int located) {
  return static_cast<int>(::syscall(SYS_faccessat2, located, "", X_OK, AT_EMPTY_PATH | AT_EACCESS));
}

// The stack of a thread that only resolves one path.
constexpr std::size_t kResolverStack = 64 * 1024;

struct Resolution {
  const FileSystemCaller* caller;
  const std::string* path;
  int extraFlags;
  bool enter;
  std::optional<util::Result<OwnedHandle>> result;
};

void* Resolve(void* arg) {
  auto& r = *static_cast<Resolution*>(arg);
  unsigned changed = 0;
  if (auto taken = TakeIdentity(*r.caller, *r.path, nullptr, changed); !taken) {
    r.result = util::Fail(std::move(taken).error());
    return nullptr;
  }
  auto located = LocatePath(*r.path, r.extraFlags);
  if (located && r.enter) {
    // The working directory of this thread alone, to ask the kernel
    // whether the caller may enter what was found.
    if (::unshare(CLONE_FS) != 0 || ::fchdir(located->get()) != 0) {
      located = util::Fail(util::Error::FromSyscall("chdir", *r.path, errno));
    }
  }
  r.result = std::move(located);
  return nullptr;
}

// The lookup on a thread of its own that takes the caller's identity for good.
util::Result<OwnedHandle> LocateOnOwnThread(const FileSystemCaller& caller, const std::string& path, int extraFlags,
                                            bool enter) {
  Resolution r{&caller, &path, extraFlags, enter, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kResolverStack);
  pthread_t thread;
  const int e = ::pthread_create(&thread, &attr, Resolve, &r);
  pthread_attr_destroy(&attr);
  if (e != 0) return util::Fail(IdentityError(caller, path, "pthread_create", e));
  ::pthread_join(thread, nullptr);
  return std::move(*r.result);
}

}  // namespace

util::Result<OwnedHandle> LocatePathAs(const std::optional<FileSystemCaller>& caller, const std::string& path,
                                       int extraFlags, bool enter) {
  if (!caller) return LocatePath(path, extraFlags);
  std::optional<ThreadIdentity> own = SaveIdentity();
  if (!own || !Reversible(*own)) return LocateOnOwnThread(*caller, path, extraFlags, enter);
  // From here until RestoreIdentity this thread is the caller; it takes its
  // own identity back on every way out, an exception's included.
  unsigned changed = 0;
  std::optional<util::Result<OwnedHandle>> located;
  bool enterUnknown = false;
  {
    auto restore = util::scope_exit([&] { RestoreIdentity(*own, changed, *caller); });
    if (auto taken = TakeIdentity(*caller, path, &*own, changed); !taken) return util::Fail(std::move(taken).error());
    located = LocatePath(path, extraFlags);
    if (*located && enter && MayEnter((*located)->get()) != 0) {
      const int e = errno;
      // A kernel before faccessat2, or a system call filter that refuses
      // it (EPERM, which the check itself never gives for a directory):
      // the lookup is made again on a thread of its own that enters.
      enterUnknown = e == ENOSYS || e == EPERM;
      located = util::Fail(util::Error::FromSyscall("chdir", path, e));
    }
  }
  if (enterUnknown) return LocateOnOwnThread(*caller, path, extraFlags, enter);
  return std::move(*located);
}
util::Result<OwnedHandle> LocatePath(const std::string& path, int extraFlags) {
  if (path.find('\0') != std::string::npos) return util::Fail(util::Error::FromSyscall("open", path, EINVAL));
  const int flags = O_PATH | O_CLOEXEC | extraFlags;
  const int fd = OpenAt2(path, flags, RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) return OwnedHandle(fd);
  const int e = errno;
  if (e == ELOOP) {
    // A loop of ordinary links, or a magic link: the path is located once
    // more, as a plain open would (O_PATH opens nothing), to tell which.
    if (const int plain = OpenAt2(path, flags, 0); plain >= 0) {
      ::close(plain);
      return util::Fail(util::Error::New("open " + path +
                                         ": it leads through another process's view of the files (/proc/PID/...), "
                                         "which is not followed"));
    }
  }
  return util::Fail(util::Error::FromSyscall("open", path, e));
}

util::Result<OwnedHandle> ReopenLocated(const OwnedHandle& located, const std::string& path, int flags) {
  const std::string self = "/proc/self/fd/" + std::to_string(located.get());
  int fd;
  do {
    // The /proc/self/fd entry is itself a magic link, which RESOLVE_NO_MAGICLINKS would refuse,
    // hence a plain open.
    fd = ::open(self.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::Fail(util::Error::FromSyscall("open", path, errno));
  OwnedHandle opened(fd);
  struct stat was {}, is {};
  if (::fstat(located.get(), &was) != 0 || ::fstat(fd, &is) != 0) {
    return util::Fail(util::Error::FromSyscall("open", path, errno));
  }
  // Inode numbers are unique only within one device, so both must match.
  if (was.st_dev != is.st_dev || was.st_ino != is.st_ino) return util::Fail(util::Error::FromSyscall("open", path, ESTALE));
  return opened;
}

}  // namespace os::posix
