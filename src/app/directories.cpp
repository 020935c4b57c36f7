#include "app/directories.h"

#include "os/env.h"
#include "util/log.h"

namespace app {
Directories ComputeDirectories(const os::PathDefaults& d,
                               const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  auto valueOr = [&](std::string_view name, std::string_view fallback) {
    std::optional<std::string> v = getenv(name);
    return (v && !v->empty()) ? *v : std::string(fallback);
  };
  const std::string programFiles = valueOr("ProgramFiles", d.programFiles);
  const std::string systemDrive = valueOr("SystemDrive", d.systemDrive);
  return Directories{
      JoinPath(d.style, {programFiles, ServiceName}),
      JoinPath(d.style, {systemDrive, d.socketParent, ServiceName}),
      systemDrive,
      {JoinPath(d.style, {systemDrive, d.socketParent}), JoinPath(d.style, {systemDrive, d.socketParent, ServiceName})},
  };
}

namespace {
Directories& Dirs() {
  // Holds empty strings until InitDirectories assigns it; the accessors return references into it,
  // so a later assignment would change what their callers see.
  static Directories dirs;
  return dirs;
}
}  // namespace

void InitDirectories() { Dirs() = ComputeDirectories(os::NativePathDefaults(), os::Getenv); }

const std::string& InstallDirectory() { return Dirs().install; }
const std::string& SocketDirectory() { return Dirs().socket; }
const std::string& SocketRoot() { return Dirs().socketRoot; }
const std::vector<std::string>& SocketDirectoryChain() { return Dirs().socketChain; }

util::Result<os::HeldDirectory> SecureSocketDirectories() {
  // A failure returns here, before any logging.
  os::ProtectedChain chain = TRY(os::EnsureProtectedChain(SocketRoot(), SocketDirectoryChain()));
  for (const os::MovedAside& moved : chain.movedAside) LogMovedAside(moved);
  return std::move(chain.directory);
}

void LogMovedAside(const os::MovedAside& moved) {
  util::log::Default().Warn("moved aside a socket directory that was not the service's own", "path", moved.path,
                            "moved_to", moved.movedTo, "reason", moved.reason);
}

std::string SocketPath() { return JoinPath(os::NativePathDefaults().style, {SocketDirectory(), SocketFileName}); }

}  // namespace app
