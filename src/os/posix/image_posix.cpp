#include "os/posix/image_posix.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <charconv>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "os/image.h"
#include "os/posix/dirwalk_posix.h"
#include "os/posix/resolve_posix.h"
#include "os/posix/runpath_posix.h"

namespace os {
namespace {

// memfd_create flags: executable contents (kernels with vm.memfd_noexec
// know it; older ones refuse the flag and are executable anyway).
constexpr unsigned kMfdExec = 0x0010U;

// File systems on this machine's own storage, whose owners and modes the
// kernel keeps: no server, daemon or other machine supplies the bytes.
constexpr long kLocalFileSystems[] = {
    EXT4_SUPER_MAGIC,  // ext2, ext3 and ext4 alike
    XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, F2FS_SUPER_MAGIC, static_cast<long>(0xca451a4e) /* bcachefs */,
    TMPFS_MAGIC, RAMFS_MAGIC, OVERLAYFS_SUPER_MAGIC, SQUASHFS_MAGIC, EROFS_SUPER_MAGIC_V1,
};

// Whether somebody has the file open for writing: a read lease can be taken
// only when nobody has. It is let go at once; it only asks. Should a writer
// come in that instant, the lease's break is signalled with SIGURG, which
// nobody here handles and which is ignored by default (SIGIO, the default
// signal, would end the process).
bool OpenForWriting(int fd) {
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return true;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return true;  // or unknown: assume so
  (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  return false;
}

// The directory that holds the open program, as the loader takes $ORIGIN
// (from /proc/self/exe, the real path); empty when it cannot be told.
std::string RealDirectoryOf(const File& program) {
  const auto path = program.FinalPath();
  if (!path || path->empty() || path->front() != '/') return {};
  const std::size_t slash = path->rfind('/');
  return slash == 0 ? "/" : path->substr(0, slash);
}

}  // namespace

bool OnlyRootCanChange(const ImageFileFacts& f) {
  return S_ISREG(f.mode) && f.owner == 0 && (f.mode & (S_IWGRP | S_IWOTH)) == 0 && !f.noSetId &&
         std::ranges::find(kLocalFileSystems, f.fileSystem) != std::end(kLocalFileSystems) && !f.openForWriting &&
         f.directoriesOnlyRoot && f.ownMount && f.runPathOnlyRoot;
}

bool DirectoryOnlyRoot(const struct stat& st, bool holdsFiles) {
  return PosixDirectoryOnlyRoot(st.st_uid, st.st_mode, holdsFiles);
}

bool DirectoriesOnlyRoot(int fd) {
  // The file's own directory never lets another user write; one above may
  // when it is sticky.
  return posix::WalkUpFrom(fd, [](int, const struct stat& st, int depth) { return DirectoryOnlyRoot(st, depth == 0); });
}

namespace {

// The mounts of this process's mount namespace, by mount id: whether FUSE
// serves each. Read from /proc/self/mountinfo when first asked and again
// only once the kernel tells that the namespace's mounts changed (the open
// file polls with POLLPRI after every mount, unmount or move in it, and the
// poll itself takes the news): a mount id names one mount for as long as
// the mount exists, and a mount's file system type never changes.
class OwnMounts {
 public:
  // Whether `id` is one of the namespace's mounts that no FUSE daemon
  // serves; false when it cannot be told.
  bool NotFuse(std::uint64_t id) {
    std::lock_guard hold(lock_);
    if (!Current()) return false;
    const auto found = fuse_.find(id);
    return found != fuse_.end() && !found->second;
  }

 private:
  bool Current() {
    if (!file_) {
      file_ = OwnedHandle(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
      if (!file_) return false;
      read_ = false;
    }
    pollfd p{file_.get(), POLLPRI, 0};
    const int changed = ::poll(&p, 1, 0);
    if (changed < 0) return false;
    if (changed > 0 || !read_) read_ = Read();
    return read_;
  }

  // /proc/self/mountinfo: "ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER".
  bool Read() {
    fuse_.clear();
    if (::lseek(file_.get(), 0, SEEK_SET) != 0) return false;
    std::string text;
    char buf[16384];
    while (true) {
      const ssize_t n = ::read(file_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      const std::string_view line(text.data() + at, end - at);
      at = end + 1;
      std::uint64_t id = 0;
      const auto [rest, parsed] = std::from_chars(line.data(), line.data() + line.size(), id);
      const std::size_t dash = line.find(" - ");
      if (parsed != std::errc() || rest == line.data() || dash == std::string_view::npos) continue;
      const std::string_view tail = line.substr(dash + 3);
      const std::string_view type = tail.substr(0, tail.find(' '));
      fuse_[id] = type.empty() || type.starts_with("fuse");
    }
    return true;
  }

  std::mutex lock_;
  OwnedHandle file_;
  bool read_ = false;
  std::unordered_map<std::uint64_t, bool> fuse_;
};

}  // namespace

bool OnOwnMount(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0) return false;
  static OwnMounts mounts;
  return mounts.NotFuse(sx.stx_mnt_id);
}

// A copy is a memory file of its own: no place to prepare.
util::Result<std::vector<MovedAside>> PrepareProgramCopies(const HeldDirectory&) {
  return std::vector<MovedAside>{};
}

util::Result<ProgramImage> ProgramImage::Create(const File& program, CopyBudget budget) {
  // The file itself, when nobody but root can change it any more: the
  // descriptor was opened before anything was read, so the bytes verified
  // through it are the bytes that run.
  struct stat st {};
  struct statfs fs {};
  if (::fstat(program.Handle(), &st) == 0 && ::fstatfs(program.Handle(), &fs) == 0) {
    ImageFileFacts facts{st.st_uid, st.st_mode, static_cast<long>(fs.f_type), (fs.f_flags & ST_NOSUID) != 0, false};
    if (OnlyRootCanChange(facts)) {
      facts.ownMount = OnOwnMount(program.Handle());
      facts.directoriesOnlyRoot = facts.ownMount && DirectoriesOnlyRoot(program.Handle());
      facts.runPathOnlyRoot = facts.directoriesOnlyRoot && RunPathOnlyRoot(program.Handle(), RealDirectoryOf(program));
    }
    if (OnlyRootCanChange(facts)) {
      facts.openForWriting = OpenForWriting(program.Handle());
      if (OnlyRootCanChange(facts)) return ProgramImage(program.Handle(), OwnedHandle());
    }
  }
  // Otherwise a sealed copy of the bytes, of a program of a bounded size
  // (Write holds the bound on what the copy takes).
  if (::fstat(program.Handle(), &st) != 0) return util::Fail(util::Error::FromSyscall("fstat", errno));
  if (st.st_size > kMaxCopiedProgramBytes) return util::Fail(std::string(kCopyBoundText));
  int fd = ::memfd_create("tolvane-runas-program", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("tolvane-runas-program", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return util::Fail(util::Error::FromSyscall("memfd_create", errno));
  return ProgramImage(program.Handle(), OwnedHandle(fd), RunFolder(), std::move(budget));
}

util::Result<void> ProgramImage::Seal() {
  if (InPlace()) return {};
  if (::fcntl(copy_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return util::Fail(util::Error::FromSyscall("seal program image", errno));
  }
  return {};
}

NativeHandle ProgramImage::Handle() const { return InPlace() ? program_ : copy_.get(); }

}  // namespace os
