#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "os/fs.h"

namespace os {

util::Result<void> EnsureProtectedDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) {
    // The mode is subject to the umask; set it exactly.
    if (::chmod(path.c_str(), 0755) != 0) return util::WrapFail("chmod " + path, util::Error::FromLastSystemError());
  } else if (errno != EEXIST) {
    return util::WrapFail("mkdir " + path, util::Error::FromLastSystemError());
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return util::WrapFail("lstat " + path, util::Error::FromLastSystemError());
  if (S_ISLNK(st.st_mode)) return util::Fail("unsafe directory " + path + ": it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return util::Fail("mkdir " + path + ": not a directory");
  if (st.st_uid != 0) return util::Fail("unsafe directory " + path + ": not owned by root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return util::Fail("unsafe directory " + path + ": writable by group or others");
  }
  return {};
}

util::Result<std::string> DescribeAccess(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return util::WrapFail("lstat " + path, util::Error::FromLastSystemError());
  char buf[64];
  std::snprintf(buf, sizeof buf, "uid=%u mode=0%03o", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777));
  return std::string(buf);
}

}  // namespace os

namespace os {

util::Result<void> MakeDirectories(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail("mkdir " + path + ": not a directory");
  }
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) TRY(MakeDirectories(path.substr(0, slash)));
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return util::WrapFail("mkdir " + path, util::Error::FromLastSystemError());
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
    return util::WrapFail("remove " + path, util::Error::FromLastSystemError());
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return util::WrapFail("remove " + path, util::Error::FromLastSystemError());
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) TRY(RemoveAll(path + "/" + name));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return util::WrapFail("remove " + path, util::Error::FromLastSystemError());
    }
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return util::WrapFail("remove " + path, util::Error::FromLastSystemError());
  }
  return {};
}

}  // namespace os
