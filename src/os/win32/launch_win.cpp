#include <windows.h>

#include <vector>

#include "os/launch.h"
#include "os/win32/wide_win.h"
#include "util/cmdline.h"
#include "util/scope.h"

namespace os {
namespace {

util::Error StartError(const std::string& path, util::Error cause) {
  return util::Error::Wrap("fork/exec " + path, std::move(cause));
}

// The UTF-16 environment block: NAME=value entries, each NUL-terminated,
// and one more NUL.
util::Result<std::wstring> EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    block += TRY(win32::ToWide(e));
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

struct FileId {
  DWORD volume;
  DWORD high;
  DWORD low;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> IdOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The final path of an open file, with every link resolved.
util::Result<std::wstring> FinalPath(HANDLE h) {
  std::vector<wchar_t> buf(MAX_PATH);
  while (true) {
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return util::Fail(util::Error::FromLastSystemError());
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(n + 1);
  }
}

// True when the image of the (suspended) process is the file `expected`.
bool ImageIs(HANDLE process, const FileId& expected) {
  std::vector<wchar_t> name(32768);
  DWORD size = static_cast<DWORD>(name.size());
  if (!QueryFullProcessImageNameW(process, 0, name.data(), &size)) return false;
  HANDLE image = CreateFileW(name.data(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (image == INVALID_HANDLE_VALUE) return false;
  const auto id = IdOf(image);
  CloseHandle(image);
  return id && *id == expected;
}

}  // namespace

util::Result<Process> Launch(const LaunchOptions& o) {
  const std::vector<std::string> args = o.args.empty() ? std::vector<std::string>{o.path} : o.args;
  std::wstring commandLine = TRY_CTX("fork/exec " + o.path, win32::ToWide(util::ComposeCommandLine(args)));
  std::wstring block = TRY_CTX("fork/exec " + o.path, EnvironmentBlock(o.env));
  const std::wstring dir = TRY_CTX("fork/exec " + o.path, win32::ToWide(o.workingDir));

  std::wstring application;
  std::optional<FileId> expected;
  if (o.image != HandleTraits::Invalid()) {
    application = TRY_CTX("fork/exec " + o.path, FinalPath(o.image));
    expected = IdOf(o.image);
    if (!expected) return util::Fail(util::Error::FromSyscall("fork/exec", o.path, GetLastError()));
  } else {
    application = TRY_CTX("fork/exec " + o.path, win32::ToWide(o.path));
  }

  // Absent handles (0 or INVALID_HANDLE_VALUE) stay out of the list.
  std::vector<HANDLE> inherit;
  for (HANDLE h : {o.stdIn, o.stdOut, o.stdErr}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) inherit.push_back(h);
  }
  if (o.channel && *o.channel != nullptr && *o.channel != INVALID_HANDLE_VALUE) inherit.push_back(*o.channel);

  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return util::Fail(util::Error::FromSyscall("fork/exec", o.path, GetLastError()));
  }
  auto deleteAttrs = util::scope_exit([&] { DeleteProcThreadAttributeList(attrs); });
  if (!inherit.empty() && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return util::Fail(util::Error::FromSyscall("fork/exec", o.path, GetLastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = o.stdIn;
  si.StartupInfo.hStdOutput = o.stdOut;
  si.StartupInfo.hStdError = o.stdErr;
  si.lpAttributeList = attrs;

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (expected) flags |= CREATE_SUSPENDED;  // resumed once the image is checked
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                      flags, block.data(),
                      o.workingDir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    return util::Fail(util::Error::FromSyscall("fork/exec", o.path, GetLastError()));
  }
  OwnedHandle process(pi.hProcess);
  OwnedHandle thread(pi.hThread);
  if (expected) {
    if (!ImageIs(pi.hProcess, *expected)) {
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, INFINITE);
      return util::Fail(StartError(o.path, util::Error::New("the started image is not the verified file")));
    }
    ResumeThread(pi.hThread);
  }
  return Process(std::move(process), pi.dwProcessId);
}

util::Result<std::uint32_t> Process::Wait() {
  if (WaitForSingleObject(handle_.get(), INFINITE) == WAIT_FAILED) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(handle_.get(), &code)) return util::Fail(util::Error::FromLastSystemError());
  return static_cast<std::uint32_t>(code);
}

void Process::Terminate() const {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle_.get(), GetCurrentProcess(), &copy, PROCESS_TERMINATE, FALSE,
                       0)) {
    return;
  }
  TerminateProcess(copy, 1);
  CloseHandle(copy);
}

util::Result<std::string> AbsolutePath(const std::string& path) {
  const std::wstring wide = TRY(win32::ToWide(path));
  std::vector<wchar_t> buf(MAX_PATH);
  while (true) {
    const DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return util::Fail(util::Error::FromLastSystemError());
    if (n < buf.size()) return win32::FromWide(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) env.push_back(win32::FromWide(e));
  FreeEnvironmentStringsW(block);
  return env;
}

bool EnvironmentNamesFoldCase() { return true; }

std::optional<std::string> SystemRootForChildren() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"SYSTEMROOT", buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::string();
  return win32::FromWide(std::wstring_view(buf, n));
}

}  // namespace os
