/*
 * Makes private directories, writes whole files, and exchanges files with the calling user through
 * a directory that is checked before use. ExchangeDirectory::Open checks owner and mode on the
 * opened descriptor, and reading and writing then name entries relative to that descriptor, so a
 * later swap of the path does not lead them elsewhere. Permissions are set again after creation
 * because the umask can reduce them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "os/env.h"
#include "os/handle.h"
#include "os/posix/dirwalk_posix.h"
#include "os/stream.h"
#include "os/tempfiles.h"

namespace os {

util::Result<std::string> UserTempDirectory() {
  std::string dir = Getenv("TMPDIR").value_or("");
  // Trailing slashes are dropped so that a name can be appended: "/var/tmp//" gives "/var/tmp",
  // while "/" stays as it is.
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

util::Result<bool> CreatePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    // false means that something with this name exists already, of whatever kind, owner or mode;
    // it is left untouched, and the caller has to decide.
    if (errno == EEXIST) return false;
    return util::Fail(util::Error::FromSyscall("mkdir", path, errno));
  }
  // The umask may have taken bits away; nobody but us can reach the
  // directory in between, since it never had more than 0700.
  if (::chmod(path.c_str(), 0700) != 0) return util::Fail(util::Error::FromSyscall("chmod", path, errno));
  return true;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // removes links, never follows them
}


// Replaces the content in place, so a failure midway leaves a shortened file. O_NOFOLLOW refuses a
// link only as the last part of the path.
util::Result<void> WriteWholeFile(const std::string& path, std::string_view data, unsigned perm) {
  OwnedHandle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, perm & 07777));
  if (!fd) return util::Fail(util::Error::FromSyscall("open", path, errno));
  // The mode given to open does not apply to an existing file and is cut by the umask for a new
  // one: 0644 under umask 077 would give 0600.
  if (::fchmod(fd.get(), perm & 07777) != 0) return util::Fail(util::Error::FromSyscall("chmod", path, errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::FromSyscall("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closed by hand because a write error may show up only here, and the destructor could not
  // report it.
  if (auto closed = fd.Close(); !closed) return util::WrapFail("close " + path, std::move(closed).error());
  return {};
}


namespace {

// The user who asked for the elevated call: pkexec names them in
// PKEXEC_UID; started otherwise, the real user.
uid_t callingUser() {
  const std::string value = Getenv("PKEXEC_UID").value_or("");
  // Digits only, and nine at most: 999999999 fits uid_t, and stoul cannot throw. Any other value
  // falls back to the real user.
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos && value.size() < 10) {
    return static_cast<uid_t>(std::stoul(value));
  }
  return ::getuid();
}

}  // namespace

util::Result<ExchangeDirectory> ExchangeDirectory::Open(const std::string& path) {
  // The callback accepts each directory it is shown; the checks below apply to the final one.
  OwnedHandle fd = TRY(posix::OpenDirectoryNoFollow(path, [](const struct stat&, const std::string&) {
    return util::Result<void>{};
  }));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return util::Fail(util::Error::FromSyscall("stat", path, errno));
  if (st.st_uid != callingUser()) return util::Fail("unsafe directory " + path + ": not owned by the calling user");
  // Others who can write here could replace entries between two calls, so a mode such as 0775 is
  // refused and 0755 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return util::Fail("unsafe directory " + path + ": writable by group or others");
  }
  std::vector<OwnedHandle> handles;
  handles.push_back(std::move(fd));
  return ExchangeDirectory(HeldDirectory(path, std::move(handles)));
}

std::string ExchangeDirectory::PathOf(std::string_view name) const { return Path() + "/" + std::string(name); }

util::Result<OwnedHandle> ExchangeDirectory::OpenEntryForReading(const std::string& path,
                                                                  std::string_view name) const {
  const std::string entry(name);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
  // refuses it. `path` serves only the error texts.
  OwnedHandle fd(::openat(dir_.Native(), entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return util::Fail(util::Error::FromSyscall("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return util::Fail(util::Error::FromSyscall("open", path, errno));
  if (!S_ISREG(st.st_mode)) return util::Fail("open " + path + ": not a regular file");
  return fd;
}

util::Result<void> ExchangeDirectory::WriteFile(std::string_view name, std::string_view data, unsigned perm) const {
  const std::string entry(name);
  const std::string path = PathOf(name);
  // A hard link would be written through by O_TRUNC as well as a symbolic
  // one: the entry goes, and the file is made new.
  if (::unlinkat(dir_.Native(), entry.c_str(), 0) != 0 && errno != ENOENT) {
    return util::Fail(util::Error::FromSyscall("open", path, errno));
  }
  // O_EXCL makes the call fail if an entry has appeared again since the unlink, instead of writing
  // into it.
  OwnedHandle fd(::openat(dir_.Native(), entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          perm & 07777));
  if (!fd) return util::Fail(util::Error::FromSyscall("open", path, errno));
  if (::fchmod(fd.get(), perm & 07777) != 0) return util::Fail(util::Error::FromSyscall("chmod", path, errno));
  TRY_CTX("write " + path, WriteHandle(fd.get(), data.data(), data.size()));
  if (auto closed = fd.Close(); !closed) return util::WrapFail("close " + path, std::move(closed).error());
  return {};
}

}  // namespace os
