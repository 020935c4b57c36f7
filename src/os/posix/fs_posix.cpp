#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "os/fs.h"
#include "os/posix/dirwalk_posix.h"

namespace os {

namespace {

// The root and the directories above it: nobody but root may rename or
// replace what is in them. A directory that others may write is accepted
// only when it is sticky (then they cannot touch root's entries).
util::Result<void> checkRootSide(const struct stat& st, const std::string& path) {
  if (st.st_uid != 0) return util::Fail("unsafe directory " + path + ": not owned by root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return util::Fail("unsafe directory " + path + ": writable by others and not sticky");
  }
  return {};
}

// A directory of the chain: root's and writable by nobody else.
util::Result<void> checkChainDirectory(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return util::Fail(util::Error::FromSyscall("stat", path, errno));
  if (st.st_uid != 0) return util::Fail("unsafe directory " + path + ": not owned by root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return util::Fail("unsafe directory " + path + ": writable by group or others");
  }
  return {};
}

util::Result<OwnedHandle> openRoot(const std::string& root) { return posix::OpenDirectoryNoFollow(root, checkRootSide); }

}  // namespace

std::string HeldDirectory::EntryPath(std::string_view name) const {
  return "/proc/self/fd/" + std::to_string(Native()) + "/" + std::string(name);
}

namespace {

// How often one entry may be found someone else's again right after it was
// moved aside (a user who races the service in a sticky root).
constexpr int kChainAttempts = 16;

ChainEntry entryOf(const struct stat& st) {
  ChainEntry e;
  e.kind = S_ISDIR(st.st_mode) ? ChainEntry::Kind::Directory
           : S_ISLNK(st.st_mode) ? ChainEntry::Kind::Link
                                 : ChainEntry::Kind::Other;
  e.trustedOwner = st.st_uid == 0;
  e.othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  e.accessAsBuilt = (st.st_mode & 07777) == 0755;
  return e;
}

// One directory of the chain inside `dir`, made, kept, reset or moved aside
// and made again; the moves are added to `moved`.
util::Result<OwnedHandle> ensureEntry(int dir, const std::string& path, std::vector<MovedAside>& moved) {
  const std::string name = posix::SplitLast(path).second;
  for (int attempt = 0; attempt < kChainAttempts; ++attempt) {
    const bool made = ::mkdirat(dir, name.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) return util::Fail(util::Error::FromSyscall("mkdir", path, errno));
    struct stat st{};
    OwnedHandle inner(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner) {
      if (::fstat(inner.get(), &st) != 0) return util::Fail(util::Error::FromSyscall("stat", path, errno));
    } else if (errno == ENOENT) {
      continue;  // gone meanwhile: make it
    } else if (errno != ELOOP && errno != ENOTDIR) {
      return util::Fail(util::Error::FromSyscall("open", path, errno));
    } else if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return util::Fail(util::Error::FromSyscall("stat", path, errno));
    }
    // The mode of a new directory is subject to the umask; set it exactly.
    // Nobody else could have replaced it: its parent lets no one else
    // rename root's entries.
    if (made && inner) {
      if (::fchmod(inner.get(), 0755) != 0) return util::Fail(util::Error::FromSyscall("chmod", path, errno));
      return inner;
    }
    const ChainEntry entry = entryOf(st);
    switch (JudgeChainEntry(entry)) {
      case ChainAction::Make:
        continue;
      case ChainAction::Keep:
        return inner;
      case ChainAction::ResetAccess:
        if (::fchmod(inner.get(), 0755) != 0) return util::Fail(util::Error::FromSyscall("chmod", path, errno));
        return inner;
      case ChainAction::MoveAside: {
        inner.reset();
        std::string to = TRY(posix::MoveAsideAt(dir, name, path));
        moved.push_back({path, std::move(to), MovedAsideReason(entry, "not owned by root", "it is a symbolic link")});
        continue;
      }
    }
  }
  return util::Fail("unsafe directory " + path + ": someone else's again each time it was moved aside");
}

}  // namespace

util::Result<ProtectedChain> EnsureProtectedChain(const std::string& root, const std::vector<std::string>& chain) {
  // The root is the administrator's choice: only made when missing, then
  // judged like the directories above it.
  TRY(MakeDirectories(root));
  OwnedHandle dir = TRY(openRoot(root));
  ProtectedChain result;
  std::string path = root;
  for (const std::string& next : chain) {
    path = next;
    OwnedHandle inner = TRY(ensureEntry(dir.get(), next, result.movedAside));
    TRY(checkChainDirectory(inner.get(), next));
    dir = std::move(inner);
  }
  std::vector<OwnedHandle> handles;
  handles.push_back(std::move(dir));
  result.directory = HeldDirectory(path, std::move(handles));
  return result;
}

util::Result<std::string> DescribeAccess(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return util::Fail(util::Error::FromSyscall("lstat", path, errno));
  char buf[64];
  std::snprintf(buf, sizeof buf, "uid=%u mode=0%03o", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777));
  return std::string(buf);
}

}  // namespace os

namespace os {

util::Result<void> MakeProgramDirectory(const std::string& path) {
  TRY(MakeDirectories(path));
  OwnedHandle dir = TRY(posix::OpenDirectoryNoFollow(path, checkRootSide));
  if (::fchmod(dir.get(), 0755) != 0) return util::Fail(util::Error::FromSyscall("chmod", path, errno));
  return {};
}

util::Result<void> MakeDirectories(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail("mkdir " + path + ": not a directory");
  }
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) TRY(MakeDirectories(path.substr(0, slash)));
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return util::Fail(util::Error::FromSyscall("mkdir", path, errno));
  }
  return {};
}

}  // namespace os

#include <dirent.h>

namespace os {

util::Result<void> RemoveAll(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return util::Fail(util::Error::FromSyscall("remove", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return util::Fail(util::Error::FromSyscall("remove", path, errno));
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) TRY(RemoveAll(path + "/" + name));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return util::Fail(util::Error::FromSyscall("remove", path, errno));
    }
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return util::Fail(util::Error::FromSyscall("remove", path, errno));
  }
  return {};
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

util::Result<void> RemoveAtRestart(const std::string&, util::Error why) { return util::Fail(std::move(why)); }

util::Result<void> CancelRemovalAtRestart(const std::string&) { return {}; }

util::Result<std::string> SetAsideRunningImage(const std::string& path) { return path; }

}  // namespace os
