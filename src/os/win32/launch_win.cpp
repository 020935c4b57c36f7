#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "os/launch.h"
#include "os/let_go.h"
#include "os/win32/file_win.h"
#include "os/win32/launch_win.h"
#include "os/win32/unique_win.h"
#include "os/win32/wide_win.h"
#include "util/cmdline.h"
#include "util/scope.h"

namespace os {

namespace win32 {

std::wstring OrdinaryPathForm(const std::wstring& path) {
  static constexpr std::wstring_view kLocal = L"\\\\?\\";
  static constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
  std::wstring plain;
  const std::wstring_view p(path);
  if (p.starts_with(kUnc)) {
    plain = L"\\\\" + std::wstring(p.substr(kUnc.size()));
  } else if (p.starts_with(kLocal) && p.size() >= kLocal.size() + 3 && p[kLocal.size() + 1] == L':' &&
             p[kLocal.size() + 2] == L'\\' &&
             ((p[kLocal.size()] >= L'A' && p[kLocal.size()] <= L'Z') ||
              (p[kLocal.size()] >= L'a' && p[kLocal.size()] <= L'z'))) {
    plain = std::wstring(p.substr(kLocal.size()));
  } else {
    return path;
  }
  // Without the prefix, the path is read by the ordinary rules (length
  // limit, trailing dots and blanks dropped, device names, "." and ".."):
  // it is used only when those rules leave it as it is.
  if (plain.size() >= MAX_PATH) return path;
  wchar_t full[MAX_PATH];
  const DWORD n = GetFullPathNameW(plain.c_str(), MAX_PATH, full, nullptr);
  if (n == 0 || n >= MAX_PATH || std::wstring_view(full, n) != plain) return path;
  return plain;
}

std::wstring ExtendedPathForm(const std::wstring& path) {
  const std::wstring_view p(path);
  if (p.starts_with(L"\\\\?\\") || p.starts_with(L"\\\\.\\")) return path;
  if (p.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + std::wstring(p.substr(2));
  const bool drive = p.size() >= 3 && p[1] == L':' && p[2] == L'\\' &&
                     ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'));
  return drive ? L"\\\\?\\" + path : path;
}

bool ListJob(LPPROC_THREAD_ATTRIBUTE_LIST attrs, HANDLE* job) {
  return UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, job, sizeof(HANDLE), nullptr, nullptr) !=
         FALSE;
}

}  // namespace win32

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

// Copies of the standard handles made for one start: inheritable whatever
// the originals are (GetStdHandle handles need not be), one per distinct
// original (standard output and error are often the same handle), closed
// when the start is over. The program gets the copies, under their values.
class StartHandles {
 public:
  util::Result<HANDLE> Inheritable(HANDLE original) {
    if (!HandleTraits::IsValid(original)) return original;
    for (const auto& [from, copy] : copies_) {
      if (from == original) return copy.get();
    }
    win32::UniqueHandle copy;
    if (!DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), copy.put(), 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      return util::Fail(util::Error::FromLastSystemError());
    }
    return copies_.emplace_back(original, std::move(copy)).second.get();
  }

 private:
  std::vector<std::pair<HANDLE, OwnedHandle>> copies_;
};

// True when the image of the (suspended) process is the file `expected`.
// The image's path is opened in its extended form: a path of MAX_PATH
// characters or more, which the start itself took, opens only so when
// long paths are not enabled.
bool ImageIs(HANDLE process, const FileId& expected) {
  std::vector<wchar_t> name(32768);
  DWORD size = static_cast<DWORD>(name.size());
  if (!QueryFullProcessImageNameW(process, 0, name.data(), &size)) return false;
  const std::wstring path = win32::ExtendedPathForm(std::wstring(name.data(), size));
  const win32::UniqueHandle image(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!image) return false;
  const auto id = IdOf(image.get());
  return id && *id == expected;
}

// The pseudoconsole functions of kernel32 (Windows 10 1809 and later),
// looked up so that the executable still starts where they are missing.
using CreatePseudoConsoleFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, void**);
using ClosePseudoConsoleFn = void(WINAPI*)(void*);
using ResizePseudoConsoleFn = HRESULT(WINAPI*)(void*, COORD);
struct PseudoConsoleApi {
  CreatePseudoConsoleFn create = nullptr;
  ClosePseudoConsoleFn close = nullptr;
  ResizePseudoConsoleFn resize = nullptr;
};
const PseudoConsoleApi& pseudoConsoleApi() {
  static const PseudoConsoleApi api = [] {
    PseudoConsoleApi a;
    if (const HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
      a.create = reinterpret_cast<CreatePseudoConsoleFn>(
          reinterpret_cast<void*>(GetProcAddress(kernel, "CreatePseudoConsole")));
      a.close = reinterpret_cast<ClosePseudoConsoleFn>(
          reinterpret_cast<void*>(GetProcAddress(kernel, "ClosePseudoConsole")));
      a.resize = reinterpret_cast<ResizePseudoConsoleFn>(
          reinterpret_cast<void*>(GetProcAddress(kernel, "ResizePseudoConsole")));
    }
    if (!a.create || !a.close || !a.resize) a = {};
    return a;
  }();
  return api;
}

// ProcThreadAttributePseudoConsole (22), input, not per thread: the
// headers define it only for NTDDI_WIN10_RS5 and later.
constexpr DWORD_PTR kPseudoConsoleAttribute = ProcThreadAttributeValue(22, FALSE, TRUE, FALSE);

// The pseudoconsole's output on its way to the caller: the host writes
// into a pipe of the service's own, and a thread of the relay's copies it
// into the caller's pipe. Closing a pseudoconsole waits for its host to
// write the last of its output ("failure to either close or drain the
// output pipe may cause ClosePseudoConsole to wait indefinitely", before
// Windows 11 24H2); a caller that holds its pipe's read end and never reads
// would hold the run, its thread and its host for good. The relay drains
// the host's pipe while the pseudoconsole closes: what the caller takes
// within kCloseGrace reaches it, the rest is dropped.
class OutputRelay {
 public:
  static constexpr DWORD kCloseGrace = 5000;  // ms

  // The relay into `callerOutput` (a copy of it is the relay's own); the
  // write end of the host's pipe goes into `hostOutput`.
  static util::Result<std::shared_ptr<OutputRelay>> Start(HANDLE callerOutput, OwnedHandle& hostOutput) {
    auto relay = std::shared_ptr<OutputRelay>(new OutputRelay());
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0)) return util::Fail(util::Error::FromSyscall("CreatePipe", GetLastError()));
    relay->hostPipe_ = OwnedHandle(read);
    hostOutput = OwnedHandle(write);
    if (!DuplicateHandle(GetCurrentProcess(), callerOutput, GetCurrentProcess(), relay->callerOutput_.put(), 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      return util::Fail(util::Error::FromSyscall("DuplicateHandle", GetLastError()));
    }
    relay->thread_ = OwnedHandle(CreateThread(nullptr, 0, &OutputRelay::Copy, relay.get(), 0, nullptr));
    if (!relay->thread_) return util::Fail(util::Error::FromSyscall("CreateThread", GetLastError()));
    return relay;
  }

  // Closes the pseudoconsole `console` with `close` while the relay drains
  // its host's pipe, and waits for the relay to end with the host.
  void CloseWhileDraining(void* console, ClosePseudoConsoleFn close) {
    struct Closing {
      void* console;
      ClosePseudoConsoleFn close;
    } closing{console, close};
    const OwnedHandle closer(CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
          auto* c = static_cast<Closing*>(p);
          c->close(c->console);
          return 0;
        },
        &closing, 0, nullptr));
    if (!closer) {
      // No thread to close on: drop what the caller does not take at once.
      drop_ = true;
      CancelSynchronousIo(thread_.get());
      close(console);
    } else if (WaitForSingleObject(closer.get(), kCloseGrace) == WAIT_TIMEOUT) {
      // The caller does not take it: the rest is dropped. A write to the
      // caller's pipe that waits is cancelled, again until the close ends
      // (the relay may have begun one more as the flag was set).
      drop_ = true;
      do {
        CancelSynchronousIo(thread_.get());
      } while (WaitForSingleObject(closer.get(), 50) == WAIT_TIMEOUT);
    }
    // The host has gone with its write end: the relay's read ends.
    WaitForSingleObject(thread_.get(), INFINITE);
  }

 private:
  OutputRelay() = default;

  static DWORD WINAPI Copy(void* self) {
    auto* r = static_cast<OutputRelay*>(self);
    char buf[16384];
    while (true) {
      DWORD got = 0;
      if (!ReadFile(r->hostPipe_.get(), buf, sizeof buf, &got, nullptr)) {
        // A cancel meant for a write may meet a read.
        if (GetLastError() == ERROR_OPERATION_ABORTED) continue;
        return 0;
      }
      for (DWORD at = 0; at < got && !r->drop_;) {
        DWORD put = 0;
        if (!WriteFile(r->callerOutput_.get(), buf + at, got - at, &put, nullptr)) {
          // Cancelled, or the caller's pipe has gone: what follows is dropped.
          r->drop_ = true;
          break;
        }
        at += put;
      }
    }
  }

  OwnedHandle hostPipe_;      // the read end of the host's output pipe
  OwnedHandle callerOutput_;  // the relay's copy of the caller's output
  OwnedHandle thread_;
  std::atomic<bool> drop_ = false;
};

// A pseudoconsole on `input` and the caller's `output`, closed when the
// last owner goes (ClosePseudoConsole ends what is still attached to it and
// lets its host write the last of its output, which the relay drains). The
// host holds copies of its pipe ends of its own.
util::Result<std::shared_ptr<void>> openPseudoConsole(ConsoleSize size, HANDLE input, HANDLE output) {
  const PseudoConsoleApi& api = pseudoConsoleApi();
  OwnedHandle hostOutput;
  std::shared_ptr<OutputRelay> relay = TRY(OutputRelay::Start(output, hostOutput));
  void* console = nullptr;
  const HRESULT hr = api.create(COORD{static_cast<SHORT>(size.columns), static_cast<SHORT>(size.rows)}, input,
                                hostOutput.get(), 0, &console);
  // The host's copy is the only writer left: the relay's read ends with it.
  hostOutput.reset();
  if (FAILED(hr)) {
    relay->CloseWhileDraining(nullptr, [](void*) {});
    return util::Fail(util::Error::Wrap("create pseudoconsole", util::Error::FromSystem(static_cast<DWORD>(hr))));
  }
  return std::shared_ptr<void>(console,
                               [close = api.close, relay](void* c) { relay->CloseWhileDraining(c, close); });
}

}  // namespace

bool PseudoConsoleAvailable() { return pseudoConsoleApi().create != nullptr; }

// Each start lists the handles it hands on; nothing else is inherited.
util::Result<void> StartLauncher(std::function<void(util::Error)>) { return {}; }
bool LauncherServes() { return true; }

// A program inherits the service's copy under the copy's own value.
std::uint64_t ChannelValueInProgram(const LentHandle& channel) { return HandleValue(channel.Own()); }

util::Result<Process> Launch(const LaunchOptions& o) {
  const std::vector<std::string> args = o.args.empty() ? std::vector<std::string>{o.path} : o.args;
  std::wstring commandLine = TRY_CTX("fork/exec " + o.path, win32::ToWide(util::ComposeCommandLine(args)));
  std::wstring block = TRY_CTX("fork/exec " + o.path, EnvironmentBlock(o.env));
  const std::wstring dir = TRY_CTX("fork/exec " + o.path, win32::ToWide(o.workingDir));
  // A working directory that is not there is named, as the Linux start
  // names it: "fork/exec PATH: open DIR: <system text>" (CreateProcessW
  // would only say "The directory name is invalid.").
  if (!o.workingDir.empty()) {
    const DWORD attrs = GetFileAttributesW(dir.c_str());
    const DWORD error = attrs == INVALID_FILE_ATTRIBUTES            ? GetLastError()
                        : (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 ? static_cast<DWORD>(ERROR_DIRECTORY)
                                                                  : static_cast<DWORD>(ERROR_SUCCESS);
    if (error != ERROR_SUCCESS) {
      return util::Fail(util::Error::Wrap("fork/exec " + o.path, util::Error::FromSyscall("open", o.workingDir, error)));
    }
  }

  std::wstring application;
  std::optional<FileId> expected;
  if (o.image != HandleTraits::Invalid()) {
    // The final path, in the form a program should see as its own image path.
    application = win32::OrdinaryPathForm(TRY_CTX("fork/exec " + o.path, win32::FinalPathOf(o.image)));
    expected = IdOf(o.image);
    if (!expected) return util::Fail(util::Error::FromSyscall("fork/exec", o.path, GetLastError()));
  } else {
    application = TRY_CTX("fork/exec " + o.path, win32::ToWide(o.path));
  }

  StartHandles copies;
  const HANDLE stdIn = TRY_CTX("fork/exec " + o.path, copies.Inheritable(o.stdIn));
  const HANDLE stdOut = TRY_CTX("fork/exec " + o.path, copies.Inheritable(o.stdOut));
  const HANDLE stdErr = TRY_CTX("fork/exec " + o.path, copies.Inheritable(o.stdErr));

  // Absent handles (0 or INVALID_HANDLE_VALUE) stay out of the list, and no
  // handle is listed twice. The channel is listed as it is: the program
  // finds it under the same value.
  std::vector<HANDLE> inherit;
  auto list = [&](HANDLE h) {
    if (!HandleTraits::IsValid(h)) return;
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  };
  // On a pseudoconsole the program's standard handles are the console's:
  // the pipes are the console's host's, and never the program's.
  std::shared_ptr<void> console;
  if (o.pseudoConsole && PseudoConsoleAvailable()) {
    console = TRY_CTX("fork/exec " + o.path, openPseudoConsole(*o.pseudoConsole, stdIn, stdOut));
  } else {
    for (HANDLE h : {stdIn, stdOut, stdErr}) list(h);
  }
  if (o.channel) list(*o.channel);

  // The tree's job: whatever the program starts is in it too, and closing
  // the last handle (the service's, even when it crashes) ends them all.
  OwnedHandle job;
  HANDLE jobList = nullptr;  // read by CreateProcessW, so it lives as long as the list
  if (o.ownTree) {
    job = OwnedHandle(CreateJobObjectW(nullptr, nullptr));
    if (!job) return util::Fail(util::Error::FromSyscall("fork/exec", o.path, GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      return util::Fail(util::Error::FromSyscall("fork/exec", o.path, GetLastError()));
    }
    jobList = job.get();
  }

  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 4, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 4, 0, &attrSize)) {
    return util::Fail(util::Error::FromSyscall("fork/exec", o.path, GetLastError()));
  }
  auto deleteAttrs = util::scope_exit([&] { DeleteProcThreadAttributeList(attrs); });
  if (!inherit.empty() && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return util::Fail(util::Error::FromSyscall("fork/exec", o.path, GetLastError()));
  }
  // Read by CreateProcessW, so it lives as long as the list.
  DWORD64 mitigations = PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON |
                        PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_REMOTE_ALWAYS_ON |
                        PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_LOW_LABEL_ALWAYS_ON;
  if (o.systemLibrariesFirst && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY,
                                                           &mitigations, sizeof mitigations, nullptr, nullptr)) {
    return util::Fail(util::Error::FromSyscall("fork/exec", o.path, GetLastError()));
  }
  if (console && !UpdateProcThreadAttribute(attrs, 0, kPseudoConsoleAttribute, console.get(), sizeof(void*), nullptr,
                                            nullptr)) {
    return util::Fail(util::Error::FromSyscall("fork/exec", o.path, GetLastError()));
  }

  // Created in its job where the system can; put in it while suspended
  // otherwise.
  const bool createdInJob = job && win32::ListJob(attrs, &jobList);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  // Given standard handles would stand in place of the console's.
  if (!console) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = stdIn;
    si.StartupInfo.hStdOutput = stdOut;
    si.StartupInfo.hStdError = stdErr;
  }
  si.lpAttributeList = attrs;

  // The channel is inherited under its own value, which the program finds
  // in its environment; a handle of the service's that is not inheritable
  // (what the service takes from a caller never is) is so only for the
  // start, as the copies of the standard handles above are.
  std::optional<HANDLE> madeInheritable;
  if (o.channel && HandleTraits::IsValid(*o.channel)) {
    DWORD info = 0;
    if (!GetHandleInformation(*o.channel, &info)) {
      return util::Fail(util::Error::FromSyscall("fork/exec", o.path, GetLastError()));
    }
    if ((info & HANDLE_FLAG_INHERIT) == 0) {
      if (!SetHandleInformation(*o.channel, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return util::Fail(util::Error::FromSyscall("fork/exec", o.path, GetLastError()));
      }
      madeInheritable = *o.channel;
    }
  }

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // Resumed once the image is checked and the program is in its job.
  const bool suspended = expected || job;
  if (suspended) flags |= CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                      flags, block.data(),
                      o.workingDir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    const DWORD error = GetLastError();
    if (madeInheritable) SetHandleInformation(*madeInheritable, HANDLE_FLAG_INHERIT, 0);
    return util::Fail(util::Error::FromSyscall("fork/exec", o.path, error));
  }
  if (madeInheritable) SetHandleInformation(*madeInheritable, HANDLE_FLAG_INHERIT, 0);
  OwnedHandle process(pi.hProcess);
  OwnedHandle thread(pi.hThread);
  if (suspended) {
    // A suspended program that cannot go on is ended, never left behind.
    auto end = [&] {
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, INFINITE);
    };
    if (job && !createdInJob && !AssignProcessToJobObject(job.get(), pi.hProcess)) {
      const DWORD error = GetLastError();
      end();
      return util::Fail(util::Error::FromSyscall("fork/exec", o.path, error));
    }
    if (expected && !ImageIs(pi.hProcess, *expected)) {
      end();
      return util::Fail(StartError(o.path, util::Error::New("the started image is not the verified file")));
    }
    if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
      const DWORD error = GetLastError();
      end();
      return util::Fail(util::Error::FromSyscall("fork/exec", o.path, error));
    }
  }
  Process started(std::move(process), pi.dwProcessId, std::move(job), false, o.owner);
  if (console) started.HoldWhileRunning(std::move(console));
  return started;
}

util::Result<std::uint32_t> Process::Wait(const std::function<void()>&) {
  if (WaitForSingleObject(handle_.get(), INFINITE) == WAIT_FAILED) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  // What the program left running ends with its run, and so does its
  // pseudoconsole: its host writes the last of the output and goes.
  if (tree_) TerminateJobObject(tree_.get(), 1);
  std::shared_ptr<void> held;
  {
    std::lock_guard lock(*holding_);
    held = std::move(held_);
  }
  held.reset();
  DWORD code = 0;
  if (!GetExitCodeProcess(handle_.get(), &code)) return util::Fail(util::Error::FromLastSystemError());
  return static_cast<std::uint32_t>(code);
}

// No program here is stopped by a terminal's Ctrl+Z.
void Process::Continue() const {}
void Process::Suspend() const {}
bool Process::EndsWithin(std::chrono::milliseconds within, const std::function<void()>&) const {
  return WaitForSingleObject(handle_.get(), static_cast<DWORD>(within.count())) == WAIT_OBJECT_0;
}

namespace {

// A program let go: a handle of its process, and the count of it against
// its owner, until it has ended.
struct LetGoProcess {
  win32::UniqueHandle process;
  std::unique_ptr<LetGoCount> counted;
};

// Called by the system's thread pool once the process has ended.
VOID CALLBACK LetGoEnded(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT wait, TP_WAIT_RESULT) {
  delete static_cast<LetGoProcess*>(context);
  CloseThreadpoolWait(wait);  // freed once this callback has returned
}

}  // namespace

// TerminateProcess ends a process only once its pending I/O has been
// completed or cancelled: one whose I/O a driver never completes stays.
// Nobody waits for it; a wait of the thread pool counts it until it ends.
void Process::Leave() {
  if (!owner_) return;
  auto left = std::make_unique<LetGoProcess>();
  if (!DuplicateHandle(GetCurrentProcess(), handle_.get(), GetCurrentProcess(), left->process.put(), SYNCHRONIZE,
                       FALSE, 0)) {
    return;
  }
  left->counted = std::make_unique<LetGoCount>(*owner_);
  PTP_WAIT wait = CreateThreadpoolWait(LetGoEnded, left.get(), nullptr);
  if (wait == nullptr) return;
  SetThreadpoolWait(wait, left->process.get(), nullptr);
  (void)left.release();  // the callback's now
}

util::Result<void> Process::ResizeConsole(ConsoleSize size) {
  std::lock_guard lock(*holding_);
  if (!held_) return util::Fail("the program has no pseudoconsole");
  const HRESULT hr =
      pseudoConsoleApi().resize(held_.get(), COORD{static_cast<SHORT>(size.columns), static_cast<SHORT>(size.rows)});
  if (FAILED(hr)) {
    return util::Fail(util::Error::Wrap("resize pseudoconsole", util::Error::FromSystem(static_cast<DWORD>(hr))));
  }
  return {};
}

void Process::Terminate() const {
  if (tree_) {
    TerminateJobObject(tree_.get(), 1);
    return;
  }
  win32::UniqueHandle copy;
  if (!DuplicateHandle(GetCurrentProcess(), handle_.get(), GetCurrentProcess(), copy.put(), PROCESS_TERMINATE, FALSE,
                       0)) {
    return;
  }
  TerminateProcess(copy.get(), 1);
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
