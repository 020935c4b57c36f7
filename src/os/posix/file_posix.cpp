#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/file.h"
#include "os/posix/resolve_posix.h"

namespace os {
namespace {

// File systems whose files the kernel makes up as they are read (and whose
// reads may take what they show away from someone else, as /proc/kmsg
// does, or wait for it): they store no file. By statfs f_type.
struct KernelFileSystem {
  std::uint32_t magic;
  std::string_view name;
};
constexpr KernelFileSystem kKernelFileSystems[] = {
    {PROC_SUPER_MAGIC, "proc"},          {SYSFS_MAGIC, "sysfs"},
    {DEBUGFS_MAGIC, "debugfs"},          {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"},    {0x62656570, "configfs"},
    {CGROUP_SUPER_MAGIC, "cgroup"},      {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {BPF_FS_MAGIC, "bpf"},               {EFIVARFS_MAGIC, "efivarfs"},
    {PSTOREFS_MAGIC, "pstore"},          {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},            {0x5a3c69f0, "apparmorfs"},
    {BINFMTFS_MAGIC, "binfmt_misc"},     {0x65735543, "fusectl"},
    {RDTGROUP_SUPER_MAGIC, "resctrl"},   {0x19800202, "mqueue"},
    {0x67596969, "rpc_pipefs"},          {0x6e667364, "nfsd"},
    {DEVPTS_SUPER_MAGIC, "devpts"},      {NSFS_MAGIC, "nsfs"},
};

// The kernel's own file system that `located` lies on, if it is one.
std::optional<std::string_view> KernelFileSystemOf(int located) {
  struct statfs fs {};
  if (::fstatfs(located, &fs) != 0) return "unknown";  // nothing is read of what cannot be told
  for (const KernelFileSystem& k : kKernelFileSystems) {
    if (static_cast<std::uint32_t>(fs.f_type) == k.magic) return k.name;
  }
  return std::nullopt;
}

}  // namespace


util::Result<File> File::OpenRunningExecutable() {
  constexpr std::string_view kContext = "open running executable";
  // The kernel's own link to the file that was executed (the process's
  // exe_file): it reaches that file whatever has been renamed over its path
  // since, and the kernel lets nobody point it elsewhere (PR_SET_MM_EXE_FILE)
  // while the old file is still mapped, as the running image is. (Its
  // device and inode are not compared with the mapping's: on overlayfs, as
  // in a container, the mapping is the file of the layer below, with
  // another device and inode.)
  int fd;
  do {
    fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::WrapFail(kContext, util::Error::FromSyscall("open", "/proc/self/exe", errno));
  File file("/proc/self/exe", OwnedHandle(fd));
  if (util::Result<std::string> name = file.FinalPath()) file.name_ = std::move(*name);
  return file;
}

util::Result<File> File::Open(std::string path, Share /*share*/) {
  // A text with a NUL inside would name another file than it says.
  if (path.find('\0') != std::string::npos) return util::Fail(util::Error::FromSyscall("open", path, EINVAL));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::Fail(util::Error::FromSyscall("open", path, errno));
  return File(std::move(path), OwnedHandle(fd));
}

util::Result<File> File::OpenRegular(std::string path, Share /*share*/, const std::optional<FileSystemCaller>& as) {
  // Located first without opening anything (a FIFO or a device is never
  // opened for reading), by the kernel with the rights of `as`, in this
  // process's own view of the files; then the regular file found is opened
  // for reading through that handle, with the service's rights.
  OwnedHandle located = TRY(posix::LocatePathAs(as, path));
  struct stat st{};
  if (::fstat(located.get(), &st) != 0) return util::Fail(util::Error::FromSyscall("open", path, errno));
  if (S_ISDIR(st.st_mode)) return util::Fail(util::Error::FromSyscall("open", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return util::Fail(util::Error::New("open " + path + ": not a regular file"));
  if (const auto kernels = KernelFileSystemOf(located.get())) {
    return util::Fail(util::Error::New("open " + path + ": a file of the kernel's own " + std::string(*kernels) +
                                       " file system, which makes up what it holds as it is read, is not read"));
  }
  OwnedHandle fd = TRY(posix::ReopenLocated(located, path, O_RDONLY | O_NOCTTY));
  File file(std::move(path), std::move(fd));
  file.resolvedAs_ = as;
  return file;
}

util::Result<std::size_t> File::Read(std::span<std::byte> buffer) {
  while (true) {
    const ssize_t n = ::read(Handle(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return util::Fail(util::Error::FromSyscall("read", name_, errno));
  }
}

util::Result<std::int64_t> File::Seek(std::int64_t offset, Whence whence) {
  const int how = whence == Whence::Begin ? SEEK_SET : whence == Whence::Current ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(Handle(), static_cast<off_t>(offset), how);
  if (pos < 0) return util::Fail(util::Error::FromSyscall("seek", name_, errno));
  return static_cast<std::int64_t>(pos);
}

util::Result<std::string> File::FinalPath() const {
  const std::string link = "/proc/self/fd/" + std::to_string(Handle());
  std::vector<char> buf(4096);
  while (true) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return util::Fail(util::Error::FromLastSystemError());
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace os
