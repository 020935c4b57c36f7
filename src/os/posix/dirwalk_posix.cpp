/*
 * Walks directories through open descriptors, so that each step starts from the directory actually
 * held and not from a path that may have been renamed meanwhile. OpenDirectoryNoFollow goes down
 * from the start of a path and has each directory checked; WalkUpFrom climbs from an open file to
 * the root by "..". MoveAsideAt renames an entry within a held directory, and SplitLast does the
 * path arithmetic.
 */
#include "os/posix/dirwalk_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <random>

#include "os/fs.h"

#include "os/posix/resolve_posix.h"

namespace os::posix {

util::Result<OwnedHandle> OpenDirectoryAt(int at, const std::string& name, const std::string& path) {
  OwnedHandle fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  // Saved at once, because the fstatat below may overwrite errno.
  const int error = errno;
  struct stat st{};
  // A link can show up as ELOOP or as ENOTDIR, so the entry is looked at again to word the error.
  // This second look never turns the failure into a success; if it fails or finds a directory, the
  // first error is reported.
  if ((error == ELOOP || error == ENOTDIR) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return util::Fail("unsafe directory " + path + ": it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return util::Fail("mkdir " + path + ": not a directory");
  }
  return util::Fail(util::Error::FromSyscall("open", path, error));
}

util::Result<OwnedHandle> OpenDirectoryNoFollow(const std::string& path, const DirectoryCheck& check) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string walked = absolute ? "/" : ".";
  OwnedHandle dir = TRY(OpenDirectoryAt(AT_FDCWD, walked, walked));
  // For a relative path the "." is dropped, so "a//b" is reported as "a" and then "a/b", not
  // "./a".
  if (!absolute) walked.clear();
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return util::Fail(util::Error::FromSyscall("stat", walked, errno));
  TRY(check(st, walked.empty() ? "." : walked));
  std::size_t at = 0;
  while (at < path.size()) {
    // Without a further slash, find gives npos and min cuts it to the length; `at` then passes the
    // end and the loop stops.
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (!walked.empty() && walked.back() != '/') walked += '/';
    walked += name;
    dir = TRY(OpenDirectoryAt(dir.get(), name, walked));
    // The status comes from the descriptor just opened, so what `check` approves is the directory
    // the next step starts from.
    if (::fstat(dir.get(), &st) != 0) return util::Fail(util::Error::FromSyscall("stat", walked, errno));
    TRY(check(st, walked));
  }
  return dir;
}

bool WalkUpFrom(int located,
                const std::function<bool(int dir, const struct stat& st, int depth)>& visit) {
  struct stat file {}, root {};
  if (::fstat(located, &file) != 0 || ::stat("/", &root) != 0) return false;
  OwnedHandle at;
  if (S_ISDIR(file.st_mode)) {
    // O_PATH is enough for fstat and for going on to "..", and needs no read permission on the
    // directory.
    at = OwnedHandle(::openat(located, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else {
    char buf[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(located);
    const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
    // A completely filled buffer may hold a cut-off path. A text without a leading slash, such as
    // that of a pipe, names no place in the file system.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return false;
    const auto [dirPath, name] = SplitLast(std::string(buf, static_cast<std::size_t>(n)));
    auto dir = LocatePath(dirPath, O_DIRECTORY);
    if (!dir) return false;
    struct stat entry {};
    // The path may by now lead to another file; only the same device and inode prove that this
    // directory holds the open one.
    if (::fstatat(dir->get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || file.st_dev != entry.st_dev ||
        file.st_ino != entry.st_ino) {
      return false;
    }
    at = std::move(*dir);
  }
  if (!at) return false;
  // `visit` runs before the root test, so "/" is visited as well. Since ".." of "/" is "/" itself,
  // the comparison by device and inode ends the climb; the bound of 4096 ends it where the root is
  // never met.
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st {};
    if (::fstat(at.get(), &st) != 0 || !visit(at.get(), st, depth)) return false;
    if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) return true;
    at = OwnedHandle(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at) return false;
  }
  return false;
}

util::Result<std::string> MoveAsideAt(int at, const std::string& name, const std::string& path) {
  constexpr int kNames = 100;
  std::random_device random;
  for (int attempt = 0; attempt < kNames; ++attempt) {
    const std::string aside = MovedAsideName(name, static_cast<std::uint32_t>(random()));
    if (::renameat2(at, name.c_str(), at, aside.c_str(), RENAME_NOREPLACE) == 0) {
      const std::string parent = SplitLast(path).first;
      // "/a/b" gives "/a/" and the new name, "/b" gives "/" and the new name, and a bare "b" gives
      // the new name alone.
      return (parent.empty() ? "" : parent == "/" ? "/" : parent + "/") + aside;
    }
    // Only a taken name is worth another random number; other errors would come again.
    if (errno != EEXIST) return util::Fail(util::Error::FromSyscall("move aside", path, errno));
  }
  return util::Fail("move aside " + path + ": " + std::to_string(kNames) + " names tried, all taken");
}

std::pair<std::string, std::string> SplitLast(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {"", path};
  // The slash at position 0 is kept, since an empty directory part already stands for a bare name.
  // "a/" gives "a" and an empty name.
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace os::posix
