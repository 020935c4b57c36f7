#include "os/win32/elevation_win.h"

#include <objbase.h>

#include <cstring>

#include "os/win32/unique_win.h"
#include "os/win32/wide_win.h"

namespace os {
namespace win32 {

static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "the shell request of x86-64");

util::Result<WideElevationRequest> WidenRequest(const ElevationRequest& request) {
  return WideElevationRequest{TRY(ToWide(request.verb)), TRY(ToWide(request.file)), TRY(ToWide(request.parameters)),
                              TRY(ToWide(request.directory))};
}

SHELLEXECUTEINFOW ShellRequest(const WideElevationRequest& request) {
  SHELLEXECUTEINFOW info;
  std::memset(&info, 0, sizeof info);
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = request.verb.c_str();
  info.lpFile = request.file.c_str();
  info.lpParameters = request.parameters.c_str();
  info.lpDirectory = request.directory.c_str();
  info.nShow = SW_HIDE;
  return info;
}

}  // namespace win32

namespace {

// The UTF-16 entry point: the 8-bit one reads the texts in the ANSI code
// page, which is UTF-8 (the manifest's code page) only from Windows 10 1903
// on, so a path outside ASCII would break the prompt on 1803 and 1809.
win32::LazyProc& ShellExecuteExProc() {
  static win32::LazyProc proc(L"shell32.dll", "ShellExecuteExW");
  return proc;
}

// COM, which only the shell's extensions may need: ole32 is loaded with the
// prompt, not at every start.
win32::LazyProc& CoInitializeExProc() {
  static win32::LazyProc proc(L"ole32.dll", "CoInitializeEx");
  return proc;
}
win32::LazyProc& CoUninitializeProc() {
  static win32::LazyProc proc(L"ole32.dll", "CoUninitialize");
  return proc;
}

// Waits until the process has ended and returns its exit code: the code
// last read, or 1 when none could be read.
DWORD WaitForExit(HANDLE process) {
  DWORD exitCode = 1;
  while (true) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) break;
    exitCode = code;
    if (code != STILL_ACTIVE) break;
    // STILL_ACTIVE is also a possible exit code: once the handle is
    // signalled, the code read after it is final.
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) break;
    if (GetExitCodeProcess(process, &code)) exitCode = code;
    break;
  }
  return exitCode;
}

}  // namespace

void PrepareElevation() { (void)ShellExecuteExProc(); }

util::Result<std::uint32_t> RunElevated(const ElevationRequest& request) {
  const win32::WideElevationRequest wide = TRY(win32::WidenRequest(request));
  SHELLEXECUTEINFOW info = win32::ShellRequest(wide);
  const auto call = ShellExecuteExProc().As<BOOL(WINAPI*)(SHELLEXECUTEINFOW*)>();
  // The shell may hand the request to extensions that need COM in a
  // single-threaded apartment; its documentation asks for this first. A
  // thread already in another apartment keeps it.
  const auto coInitializeEx = CoInitializeExProc().As<decltype(&CoInitializeEx)>();
  const auto coUninitialize = CoUninitializeProc().As<decltype(&CoUninitialize)>();
  const HRESULT com = coInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SetLastError(0);
  const BOOL started = call(&info);
  // The last-error value means something only when the call reports failure:
  // a successful start may leave one set by the shell's own work.
  DWORD error = started ? 0 : GetLastError();
  if (!started && error == 0) error = ERROR_GEN_FAILURE;
  if (SUCCEEDED(com)) coUninitialize();
  const win32::UniqueHandle process(info.hProcess);
  if (error != 0) {
    if (process) {
      // Started all the same: the caller removes the files it exchanges
      // with this process as soon as it sees the error, so wait for it.
      (void)WaitForExit(process.get());
    }
    return util::Fail(util::Error::FromSyscall("syscall ShellExecuteEx", error));
  }
  return process ? WaitForExit(process.get()) : DWORD{1};
}

}  // namespace os
