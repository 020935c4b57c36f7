#include <windows.h>

#include <iterator>

#include "os/scm.h"
#include "os/win32/unique_win.h"
#include "os/win32/wide_win.h"

namespace os {
namespace {

constexpr wchar_t kApplicationKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
constexpr char kApplicationKeyText[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr wchar_t kEventMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";

// Has to run straight after the failed call, before another call can overwrite the thread's last
// error.
util::Error LastError() { return util::Error::FromLastSystemError(); }

// A service that fails is started again: after 5 s, again after 5 s, then
// after 60 s, the count starting afresh after a day without failure. A
// failure is a crash (the process ends without reporting stopped) and also a
// stop with an exit code other than 0, such as a server that could not
// listen.
util::Result<void> SetRecovery(SC_HANDLE service) {
  // Past the third failure the system repeats the last entry: a fourth within the reset period
  // also waits kLastRestartDelayMs.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, kRestartDelayMs}, {SC_ACTION_RESTART, kRestartDelayMs},
                         {SC_ACTION_RESTART, kLastRestartDelayMs}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kFailureResetSeconds;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return util::WrapFail("set failure actions", LastError());
  }
  // Windows has the flag from Vista on; a system without it (Wine) still
  // restarts the service after a crash.
  SERVICE_FAILURE_ACTIONS_FLAG onStops{TRUE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onStops) &&
      GetLastError() != ERROR_INVALID_LEVEL) {
    return util::WrapFail("set failure actions flag", LastError());
  }
  return {};
}

// To stop a service and see its process gone, call Stop, then AwaitProcessEnd, then Close: Close
// drops the process handle that the wait needs.
class WinService : public Service {
 public:
  explicit WinService(SC_HANDLE handle) : handle_(handle) {}
  ~WinService() override { (void)Close(); }

  util::Result<void> SetDescription(std::string_view text) override {
    // Not const, since the structure takes a pointer to non-const text.
    std::wstring wide = TRY(win32::ToWide(text));
    SERVICE_DESCRIPTIONW description{wide.data()};
    if (!ChangeServiceConfig2W(handle_.get(), SERVICE_CONFIG_DESCRIPTION, &description)) return util::Fail(LastError());
    return {};
  }

  util::Result<void> Start() override {
    if (!StartServiceW(handle_.get(), 0, nullptr)) return util::Fail(LastError());
    return {};
  }

  util::Result<std::uint32_t> QueryState() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(handle_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)) {
      return util::Fail(LastError());
    }
    return static_cast<std::uint32_t>(status.dwCurrentState);
  }

  util::Result<void> Stop() override {
    // The process id is read before the stop request, as a stopped service no longer has one.
    // Failing to get a handle is no error, and later calls to Stop do not try again.
    if (!askedToStop_) {
      askedToStop_ = true;
      SERVICE_STATUS_PROCESS running{};
      DWORD needed = 0;
      if (QueryServiceStatusEx(handle_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&running), sizeof running,
                               &needed) &&
          running.dwProcessId != 0) {
        process_.reset(OpenProcess(SYNCHRONIZE, FALSE, running.dwProcessId));
      }
    }
    SERVICE_STATUS status{};
    // Only asks for the stop: the service may still be stopping when this returns, which
    // QueryState shows.
    if (!ControlService(handle_.get(), SERVICE_CONTROL_STOP, &status)) return util::Fail(LastError());
    return {};
  }

  void AwaitProcessEnd(std::chrono::milliseconds limit) override {
    // A service can report itself stopped before its process exits, hence the wait on the process.
    // The caller is not told whether it ended or the limit passed; with no handle taken, this
    // returns at once.
    if (process_) WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count()));
  }

  util::Result<void> Delete() override {
    // Marks the service for deletion; the manager removes it once it has stopped and the open
    // handles to it are closed.
    if (!DeleteService(handle_.get())) return util::Fail(LastError());
    return {};
  }

  util::Result<void> Close() override {
    process_.reset();
    return handle_.Close();
  }

 private:
  win32::UniqueServiceHandle handle_;
  bool askedToStop_ = false;
  win32::UniqueHandle process_;  // the service's process, taken by the first Stop
};

class WinServiceManager : public ServiceManager {
 public:
  explicit WinServiceManager(SC_HANDLE handle) : handle_(handle) {}
  ~WinServiceManager() override { (void)Close(); }

  util::Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    const std::wstring wide = TRY(win32::ToWide(name));
    SC_HANDLE service = OpenServiceW(handle_.get(), wide.c_str(), SERVICE_ALL_ACCESS);
    if (service == nullptr) return util::Fail(LastError());
    return std::make_unique<WinService>(service);
  }

  util::Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) override {
    const std::wstring name = TRY(win32::ToWide(config.name));
    const std::wstring display = TRY(win32::ToWide(config.displayName));
    const std::wstring commandLine = TRY(win32::ToWide(ServiceCommandLine(config.program, config.args)));
    // The restart actions set below need SERVICE_START on this handle, which SERVICE_ALL_ACCESS
    // includes.
    SC_HANDLE service = CreateServiceW(handle_.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) return util::Fail(LastError());
    auto created = std::make_unique<WinService>(service);
    // The handle belongs to created by now; service only borrows it. If the rules cannot be set,
    // the new service is deleted again, and the result of that is dropped so that the caller gets
    // the error that came first.
    if (auto recovery = SetRecovery(service); !recovery) {
      (void)created->Delete();
      return util::Fail(std::move(recovery).error());
    }
    return created;
  }

  util::Result<void> Close() override { return handle_.Close(); }

 private:
  win32::UniqueServiceHandle handle_;
};

// Registry functions return their error instead of setting the last error, so LastError would not
// find it.
util::Error RegistryError(LSTATUS status) { return util::Error::FromSystem(static_cast<util::SystemCode>(status)); }

util::Result<void> SetValue(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  const LSTATUS status = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
  if (status != ERROR_SUCCESS) return util::Fail(RegistryError(status));
  return {};
}

}  // namespace

// Connecting to the service control manager tells what is missing.
util::Result<void> CheckServiceManager() { return {}; }

util::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  SC_HANDLE handle = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (handle == nullptr) return util::Fail(LastError());
  return std::make_unique<WinServiceManager>(handle);
}

util::Result<void> RegisterEventLogSource(std::string_view name) {
  const std::wstring wide = TRY(win32::ToWide(name));
  // Declared first, closed last: the subkey is closed before its parent.
  win32::UniqueHKey application;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApplicationKey, 0, KEY_CREATE_SUB_KEY, application.put());
  if (status != ERROR_SUCCESS) {
    application.release();  // what a failed call leaves in the slot is no key
    return util::Fail(RegistryError(status));
  }
  win32::UniqueHKey source;
  DWORD disposition = 0;
  // An existing key is opened without an error, and only disposition tells the two cases apart.
  // The values are written after that check, so a source that was there before keeps its own.
  status = RegCreateKeyExW(application.get(), wide.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                           nullptr, source.put(), &disposition);
  if (status != ERROR_SUCCESS) {
    source.release();
    return util::Fail(RegistryError(status));
  }
  if (disposition == REG_OPENED_EXISTING_KEY) {
    return util::Fail(std::string(kApplicationKeyText) + std::string(name) + " registry key already exists");
  }
  const DWORD customSource = 1;
  const DWORD typesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  TRY(SetValue(source.get(), L"CustomSource", REG_DWORD, &customSource, sizeof customSource));
  // The size is in bytes and counts the terminator, as registry strings require; sizeof the array
  // gives both. REG_EXPAND_SZ leaves %SystemRoot% for the reader to expand.
  TRY(SetValue(source.get(), L"EventMessageFile", REG_EXPAND_SZ, kEventMessageFile, sizeof kEventMessageFile));
  TRY(SetValue(source.get(), L"TypesSupported", REG_DWORD, &typesSupported, sizeof typesSupported));
  return {};
}

util::Result<void> RemoveEventLogSource(std::string_view name) {
  const std::wstring wide = TRY(win32::ToWide(name));
  win32::UniqueHKey application;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApplicationKey, 0, KEY_SET_VALUE, application.put());
  if (status != ERROR_SUCCESS) {
    application.release();
    return util::Fail(RegistryError(status));
  }
  // Deletes by name under the parent key. A source that does not exist is an error here, and so is
  // one with subkeys.
  status = RegDeleteKeyW(application.get(), wide.c_str());
  if (status != ERROR_SUCCESS) return util::Fail(RegistryError(status));
  return {};
}

}  // namespace os
