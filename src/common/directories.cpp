#include "common/directories.h"

#include "os/env.h"
#include "util/log.h"

namespace common {
namespace {
// A value given and not empty, else the fallback.
std::string ValueOr(std::optional<std::string> value, std::string_view fallback) {
  return (value && !value->empty()) ? std::move(*value) : std::string(fallback);
}
}  // namespace

Directories ComputeDirectories(const os::PathDefaults& d, const EnvironmentLookup& getenv,
                               const std::function<std::optional<std::string>()>& systemFolder) {
  std::string root;
  if (d.systemDriveIsTheSystems) {
    const std::optional<std::string> folder = systemFolder();
    std::optional<std::string> drive = folder ? util::DriveRootOf(*folder) : std::nullopt;
    if (!drive) drive = util::DriveRootOf(d.systemDrive);
    root = drive.value_or(std::string(d.systemDrive));
  } else {
    root = ValueOr(getenv("SystemDrive"), d.systemDrive);
  }
  return DirectoriesAt(d, root);
}

Directories DirectoriesAt(const os::PathDefaults& d, const std::string& root) {
  return Directories{
      JoinPath(d.style, {root, d.socketParent, ServiceName}),
      root,
      {JoinPath(d.style, {root, d.socketParent}), JoinPath(d.style, {root, d.socketParent, ServiceName})},
  };
}

std::string ComputeInstallDirectory(const os::PathDefaults& d, const EnvironmentLookup& getenv,
                                    const std::function<std::optional<std::string>()>& systemFolder) {
  const std::string root =
      ValueOr(d.programFilesIsTheSystems ? systemFolder() : getenv("ProgramFiles"), d.programFiles);
  return JoinPath(d.style, {root, ServiceName});
}

namespace {
Directories& Dirs() {
  static Directories dirs;
  return dirs;
}
}  // namespace

void InitDirectories() {
  Dirs() = ComputeDirectories(os::NativePathDefaults(), os::Getenv, os::SystemWindowsFolder);
}

void UseDirectories(Directories dirs) { Dirs() = std::move(dirs); }

const std::string& InstallDirectory() {
  // A function-local static: its first caller computes it, concurrent
  // callers wait for that.
  static const std::string install =
      ComputeInstallDirectory(os::NativePathDefaults(), os::Getenv, os::SystemProgramFilesFolder);
  return install;
}
const std::string& SocketDirectory() { return Dirs().socket; }
const std::string& SocketRoot() { return Dirs().socketRoot; }
const std::vector<std::string>& SocketDirectoryChain() { return Dirs().socketChain; }

util::Result<os::HeldDirectory> SecureSocketDirectories() {
  os::ProtectedChain chain = TRY(os::EnsureProtectedChain(SocketRoot(), SocketDirectoryChain()));
  for (const os::MovedAside& moved : chain.movedAside) LogMovedAside(moved);
  return std::move(chain.directory);
}

void LogMovedAside(const os::MovedAside& moved) {
  util::log::Default().Warn("moved aside a socket directory that was not the service's own", "path", moved.path,
                            "moved_to", moved.movedTo, "reason", moved.reason);
}

void LogMovedAsideFromSocketPath(const os::MovedAside& moved) {
  util::log::Default().Warn("moved aside what stood at the socket path, which could not be removed, to bind the socket",
                            "path", moved.path, "moved_to", moved.movedTo, "reason", moved.reason);
}

std::string SocketPath() { return JoinPath(os::NativePathDefaults().style, {SocketDirectory(), SocketFileName}); }

}  // namespace common
