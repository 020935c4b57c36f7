#include "os/posix/resolve_posix.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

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

// The stack of a thread that only resolves one path.
constexpr std::size_t kResolverStack = 64 * 1024;

struct Resolution {
  const FileSystemCaller* caller;
  const std::string* path;
  int extraFlags;
  bool enter;
  std::optional<util::Result<OwnedHandle>> result;
};

// Takes the caller's identity for this thread alone, for good: the raw
// system calls change the calling thread only (glibc's wrappers would
// change every thread of the process). The user ids, effective and saved
// included, and not the file-system ones alone: the kernel judges a user
// namespace's owner by the effective one (the caller's own namespaces'
// /proc/PID/... are the caller's to name). The kernel takes the
// capabilities away as the ids leave 0 unless the process keeps them
// (SECBIT_NO_SETUID_FIXUP): the thread's effective capabilities are then
// emptied too, so that none of them counts in the lookup either way.
util::Result<void> TakeIdentity(const FileSystemCaller& c, const std::string& path) {
  auto failed = [&](std::string_view call, int e) {
    return util::Fail(util::Error::Wrap("resolve " + path + " as user " + std::to_string(c.uid),
                                        util::Error::FromSyscall(call, e)));
  };
  std::vector<gid_t> groups(c.groups.begin(), c.groups.end());
  if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return failed("setgroups", errno);
  if (::syscall(SYS_setresgid, c.gid, c.gid, c.gid) != 0) return failed("setresgid", errno);
  if (::syscall(SYS_setresuid, c.uid, c.uid, c.uid) != 0) return failed("setresuid", errno);
  if (static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) != c.uid) return failed("setfsuid", EPERM);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return failed("capget", errno);
  for (auto& d : data) d.effective = 0;
  if (::syscall(SYS_capset, &header, data) != 0) return failed("capset", errno);
  return {};
}

void* Resolve(void* arg) {
  auto& r = *static_cast<Resolution*>(arg);
  if (auto taken = TakeIdentity(*r.caller, *r.path); !taken) {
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

}  // namespace

util::Result<OwnedHandle> LocatePathAs(const std::optional<FileSystemCaller>& caller, const std::string& path,
                                       int extraFlags, bool enter) {
  if (!caller) return LocatePath(path, extraFlags);
  Resolution r{&*caller, &path, extraFlags, enter, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kResolverStack);
  pthread_t thread;
  const int e = ::pthread_create(&thread, &attr, Resolve, &r);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    return util::Fail(util::Error::Wrap("resolve " + path + " as user " + std::to_string(caller->uid),
                                        util::Error::FromSyscall("pthread_create", e)));
  }
  ::pthread_join(thread, nullptr);
  return std::move(*r.result);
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
    fd = ::open(self.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::Fail(util::Error::FromSyscall("open", path, errno));
  OwnedHandle opened(fd);
  struct stat was {}, is {};
  if (::fstat(located.get(), &was) != 0 || ::fstat(fd, &is) != 0) {
    return util::Fail(util::Error::FromSyscall("open", path, errno));
  }
  if (was.st_dev != is.st_dev || was.st_ino != is.st_ino) return util::Fail(util::Error::FromSyscall("open", path, ESTALE));
  return opened;
}

}  // namespace os::posix
