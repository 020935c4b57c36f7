#include <windows.h>

#include <atomic>
#include <vector>

#include "os/service.h"
#include "os/win32/processlist_win.h"
#include "os/win32/wide_win.h"
#include "util/handover.h"

namespace os {

static_assert(kServiceStopped == SERVICE_STOPPED && kServiceStartPending == SERVICE_START_PENDING &&
              kServiceStopPending == SERVICE_STOP_PENDING && kServiceRunning == SERVICE_RUNNING);
static_assert(kAcceptStop == SERVICE_ACCEPT_STOP && kAcceptShutdown == SERVICE_ACCEPT_SHUTDOWN);
static_assert(kControlStop == SERVICE_CONTROL_STOP && kControlInterrogate == SERVICE_CONTROL_INTERROGATE &&
              kControlShutdown == SERVICE_CONTROL_SHUTDOWN);
static_assert(kErrorServiceSpecific == ERROR_SERVICE_SPECIFIC_ERROR);

namespace {

// The one dispatch of this process. StartServiceCtrlDispatcherW calls
// ServiceMain without a context, so it is found here.
struct Dispatch {
  std::wstring name;
  ServiceBody body;
  util::HandOver<ServiceControl> controls;
  std::atomic<bool> started{false};
  std::atomic<DWORD> registerError{ERROR_SUCCESS};
};
std::atomic<Dispatch*> g_dispatch{nullptr};


// Runs on the dispatcher's thread; waits until the body takes the request.
DWORD WINAPI OnControl(DWORD code, DWORD eventType, LPVOID eventData, LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  (void)d->controls.Send(ServiceControl{code, eventType, eventData});
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  Dispatch* d = g_dispatch.load();
  d->started = true;
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(d->name.c_str(), OnControl, d);
  if (handle == nullptr) {
    // Without a handle no status can be reported; the manager gives up on
    // the service after its start time-out.
    d->registerError = GetLastError();
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(win32::FromWide(argv[i]));

  // A failed SetServiceStatus leaves the manager with the previous status;
  // there is nobody to tell, so it is ignored.
  StatusReports statuses([handle](const StatusRecord& r) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = r.status.state;
    s.dwControlsAccepted = r.status.acceptedControls;
    s.dwWin32ExitCode = r.win32ExitCode;
    s.dwServiceSpecificExitCode = r.serviceSpecificExitCode;
    s.dwCheckPoint = r.status.checkpoint;
    s.dwWaitHint = r.status.waitHint;
    (void)SetServiceStatus(handle, &s);
  });
  HandOverControls requests(d->controls);
  const ServiceExit exit = d->body(args, requests, statuses);
  d->controls.Close();
  // The last call: once the manager has the stopped status, the dispatcher
  // returns on the main thread and the process may end.
  statuses.Finish(exit);
}

}  // namespace

util::Result<bool> IsService() {
  const std::uint32_t parent = TRY(win32::ParentProcessId());
  const std::vector<ProcessEntry> processes = TRY(win32::ProcessList());
  return ParentIsServiceControlManager(parent, processes);
}

util::Result<void> RunServiceDispatcher(std::string_view name, ServiceBody body) {
  Dispatch d;
  d.name = TRY(win32::ToWide(name));
  d.body = std::move(body);
  Dispatch* expected = nullptr;
  if (!g_dispatch.compare_exchange_strong(expected, &d)) {
    return util::Fail("the service dispatcher is running already");
  }
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), ServiceMain}, {nullptr, nullptr}};
  const BOOL ok = StartServiceCtrlDispatcherW(table);
  const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
  g_dispatch = nullptr;
  if (!ok) return util::Fail(util::Error::FromSystem(err));
  // Wine's dispatcher returns at once, successfully, in a process that its
  // service control manager did not start.
  if (!d.started) return util::Fail("the service control manager did not start the service");
  if (d.registerError != ERROR_SUCCESS) {
    return util::Fail(util::Error::FromSyscall("RegisterServiceCtrlHandlerExW", d.registerError));
  }
  return {};
}

}  // namespace os
