#include "app/install.h"

#include <array>
#include <cstddef>
#include <thread>

#include "common/directories.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/outfile.h"
#include "os/service.h"
#include "util/close.h"
#include "util/fault.h"
#include "util/scope.h"
#include "util/startup.h"

namespace app {
namespace {

elevator::Callable<elevator::Empty, elevator::Empty>& InstallHandle() {
  static elevator::Callable<elevator::Empty, elevator::Empty> handle;
  return handle;
}

elevator::Callable<elevator::Empty, elevator::Empty>& UninstallHandle() {
  static elevator::Callable<elevator::Empty, elevator::Empty> handle;
  return handle;
}

void Pause(const InstallSystem& system, std::chrono::milliseconds duration) {
  if (system.pause) {
    system.pause(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// Copies `from` from its read position to its end into `to`.
util::Result<void> copyContent(os::OutputFile& to, os::File& from) {
  std::vector<std::byte> buffer(256 * 1024);
  while (true) {
    const std::size_t n = TRY(from.Read(buffer));
    if (n == 0) return {};
    TRY(to.Write(std::span<const std::byte>(buffer.data(), n)));
  }
}

// Creates the service. A service of the same name that an earlier removal
// only marked for deletion (a handle to it is still open, as the Services
// console holds one) goes when that handle closes: wait for that as for
// the start, then give up naming the cause.
util::Result<std::unique_ptr<os::Service>> createService(os::ServiceManager& manager, const InstallSystem& system,
                                                         const os::ServiceConfig& config) {
  for (int poll = 0;; ++poll) {
    util::Result<std::unique_ptr<os::Service>> created = manager.Create(config);
    if (created || !os::MarkedForDeletion(created.error())) return created;
    if (poll == kServicePolls) {
      return util::WrapFail(
          "the earlier " + std::string(common::ServiceName) +
              " service is still marked for deletion; close the Services console or any program that holds it",
          std::move(created).error());
    }
    Pause(system, kServicePollPause);
  }
}

// `finally`: the removal is all there is (uninstall); what cannot go now
// may go at the next restart. Before a new installation it may not: the
// restart would take the new copy with it.
util::Result<void> removeInstallation(const InstallSystem& system, bool finally) {
  std::unique_ptr<os::ServiceManager> manager = TRY(system.connect());
  auto releaseManager = util::scope_exit([&] { util::CloseSilent(*manager); });

  bool serviceRuns = false;
  if (util::Result<std::unique_ptr<os::Service>> opened = manager->Open(common::ServiceName)) {
    os::Service& service = **opened;
    serviceRuns = true;
    for (int pass = 0; pass < kServicePolls; ++pass) {
      (void)service.Stop();
      const util::Result<std::uint32_t> state = service.QueryState();
      if (!state) break;
      if (*state == os::kServiceStopped) {
        // Stopped is reported before the process has gone; its executable,
        // the installed copy, cannot be deleted until then.
        service.AwaitProcessEnd(kProcessEndLimit);
        serviceRuns = false;
        break;
      }
      Pause(system, kServicePollPause);
    }
    util::Result<void> deleted = service.Delete();
    // Released here, before the directory is touched, and only here.
    util::CloseSilent(service);
    // Marked for deletion already (an earlier removal while a handle was
    // open): it goes when that handle closes.
    if (!deleted && !os::MarkedForDeletion(deleted.error())) return util::Fail(std::move(deleted).error());
  }

  // Run from the installed copy (the Start menu, the installed location):
  // this very process runs the copy, which Windows does not delete while it
  // runs. It is set aside out of the directory, for the system to delete.
  // Not while the service may still run it: then the removal below fails.
  if (!serviceRuns && system.setAsideRunningImage && os::SameFile(system.source, system.installedFile)) {
    TRY(system.setAsideRunningImage(system.installedFile));
  }
  if (util::Result<void> removed = os::RemoveAll(system.directory); !removed) {
    // A process that stands in the directory (a console whose current
    // directory it is) holds it: it goes at the next restart. Anything
    // else that could not go (a file still in use) is the result.
    if (!finally) return removed;
    TRY(os::RemoveAtRestart(system.directory, std::move(removed).error()));
  }
  (void)system.removeEventSource(common::ServiceName);
  return {};
}

}  // namespace

InstallSystem ProductInstallSystem() {
  // Fixed at start-up; without it the removal would not know whether it
  // runs the installed copy. InstallDirectory is computed here, at its
  // first call.
  if (util::ExecutablePath().empty()) util::Stop("install: ExecutablePath is not fixed");
  InstallSystem system;
  system.source = util::ExecutablePath();
  system.directory = common::InstallDirectory();
  const os::PathDefaults& defaults = os::NativePathDefaults();
  system.installedFile = JoinPath(defaults.style, {system.directory, defaults.installedFileName});
  system.checkReady = os::CheckServiceManager;
  system.secureSocketDirectories = []() -> util::Result<void> {
    TRY(common::SecureSocketDirectories());
    return {};
  };
  return system;
}

os::ServiceConfig ServiceConfigFor(const std::string& installedFile) {
  return os::ServiceConfig{std::string(common::ServiceName), std::string(ServiceDisplayName),
                           std::string(ServiceDescription), installedFile, {std::string(ServiceCommand)}};
}

util::Result<void> install(const InstallSystem& system) {
  // Before anything changes: a machine that cannot take the service is
  // left as it is.
  if (system.checkReady) TRY(system.checkReady());
  if (util::Result<void> removed = removeInstallation(system, false); !removed) {
    return util::WrapFail("uninstall", std::move(removed).error());
  }
  // An earlier removal may have left the folder for the next restart to
  // delete: that must not take the new installation with it.
  TRY(os::CancelRemovalAtRestart(system.directory));
  TRY(system.registerEventSource(common::ServiceName));
  // Until the service is asked to start, a failure takes back what was done here,
  // in reverse order; the removal above left nothing of an earlier one.
  auto undoSource = util::scope_exit([&] { (void)system.removeEventSource(common::ServiceName); });
  TRY(os::MakeProgramDirectory(system.directory));
  auto undoDirectory = util::scope_exit([&] { (void)os::RemoveAll(system.directory); });

  std::string installedFile;
  {
    // Both files are closed here, before the service is made. Every user
    // runs the copy as the client: readable and executable by all.
    os::OutputFile copy = TRY(os::OutputFile::Create(system.installedFile, 0755));
    // The running image's own bytes, never the file its path names now.
    os::File executable = TRY(system.openSource());
    TRY(copyContent(copy, executable));
    installedFile = copy.Name();
  }

  std::unique_ptr<os::ServiceManager> manager = TRY(system.connect());
  auto releaseManager = util::scope_exit([&] { util::CloseSilent(*manager); });
  std::unique_ptr<os::Service> service = TRY(createService(*manager, system, ServiceConfigFor(installedFile)));
  auto releaseService = util::scope_exit([&] { util::CloseSilent(*service); });
  // Deleted before its handle is released.
  auto undoService = util::scope_exit([&] { (void)service->Delete(); });
  TRY(service->SetDescription(ServiceDescription));
  // Made just before the start, which needs them: an installation that
  // fails earlier has not made them.
  if (system.secureSocketDirectories) TRY(system.secureSocketDirectories());
  // Asked to start, the service stays, whether or not it comes up in time
  // (a start that the manager gave up waiting for may still come up).
  undoService.release();
  undoDirectory.release();
  undoSource.release();
  TRY(service->Start());
  for (int poll = 0; poll < kServicePolls; ++poll) {
    const std::uint32_t state = TRY(service->QueryState());
    if (state == os::kServiceRunning) return {};
    Pause(system, kServicePollPause);
  }
  return util::Fail("daemon start timeout");
}

util::Result<void> uninstall(const InstallSystem& system) { return removeInstallation(system, true); }


util::Result<elevator::Empty> doInstall(elevator::Empty*) {
  TRY(install(ProductInstallSystem()));
  return elevator::Empty{};
}

util::Result<elevator::Empty> doUninstall(elevator::Empty*) {
  TRY(uninstall(ProductInstallSystem()));
  return elevator::Empty{};
}

void RegisterInstallFunctions() {
  InstallHandle() = elevator::Register("tolvane-runas/windows.doInstall", doInstall);
  UninstallHandle() = elevator::Register("tolvane-runas/windows.doUninstall", doUninstall);
}

const elevator::Callable<elevator::Empty, elevator::Empty>& installCallable() { return InstallHandle(); }

const elevator::Callable<elevator::Empty, elevator::Empty>& uninstallCallable() { return UninstallHandle(); }

util::Result<void> Install() {
  const elevator::Empty params;
  TRY(installCallable().Call(params));
  return {};
}

util::Result<void> Uninstall() {
  const elevator::Empty params;
  TRY(uninstallCallable().Call(params));
  return {};
}

}  // namespace app
