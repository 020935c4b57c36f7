/*
 * Starts programs with CreateProcessW and collects what they leave. StartChild builds one quoted
 * command line and a wide environment block, opens the three standard streams as inheritable files
 * and returns without waiting. Spawn calls it with files in a TempDir, waits for the end and reads
 * them back before the directory goes. SpawnCommandLine takes the same way but passes its text
 * unquoted. The paths of the built programs go through HostPath first.
 */
#include <windows.h>

#include <map>

#include "os/win32/wide_win.h"
#include "support/corpora.h"
#include "support/spawn.h"
#include "support/spawn_win.h"
#include "support/tempdir.h"

namespace testing_support {

bool ProcessRuns(unsigned long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  // A process handle is signalled once the process has ended, so a wait of zero length that times
  // out means it still runs.
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

std::string HostPath(const std::string& path) {
  // Only a path that begins with a slash is rewritten; a Windows path or a relative one passes as
  // it is.
  if (path.empty() || path[0] != '/') return path;
  std::string p = "Z:" + path;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

std::string ExecutableUnderTest() { return HostPath(TOLVANE_EXE); }
std::string ProbeExecutable() { return HostPath(TOLVANE_PROBE); }

// OpenForChild already makes its handles inheritable here, so the two need not differ.
os::OwnedHandle OpenInherited(const std::string& path, bool write) { return OpenForChild(path, write); }

os::OwnedHandle OpenForChild(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(os::win32::ToWide(path)->c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, write ? CREATE_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, not as null; the owner gets null instead.
  return os::OwnedHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

std::string ElevatedFixture() { return HostPath(TOLVANE_ELEVATED_FIXTURE); }

SpawnResult SpawnCommandLine(const std::string& program, const std::string& commandLine) {
  SpawnOptions options;
  options.rawArgs = commandLine;
  return Spawn(program, options);
}

namespace {

// Quotes one argument so that the command-line rules give it back as it is.
std::string QuoteArg(const std::string& a) {
  // Backslashes alone need no quotes, but an empty argument does, or it would vanish from the
  // line.
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote itself: a\"b becomes
    // "a\\\"b". Before other characters they stand for themselves.
    if (c == '"') out.append(slashes * 2 + 1, '\\');
    else out.append(slashes, '\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

HANDLE OpenInheritable(const std::wstring& path, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool StartChild(const std::string& program, const SpawnOptions& options, const std::filesystem::path& in,
                const std::filesystem::path& out, const std::filesystem::path& err, DWORD flags,
                PROCESS_INFORMATION& started) {
  std::string cmd = QuoteArg(program);
  if (options.rawArgs) {
    cmd += " " + *options.rawArgs;
  } else {
    for (const auto& a : options.args) cmd += " " + QuoteArg(a);
  }
  std::wstring wcmd = *os::win32::ToWide(cmd);

  // Environment block: the current one with the changes, sorted by name.
  std::map<std::wstring, std::wstring> envMap;
  wchar_t* block = GetEnvironmentStringsW();
  for (wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    std::wstring kv = e;
    // The search skips the first character, because Windows keeps entries such as =C:=C:\dir whose
    // names begin with an equals sign.
    auto eq = kv.find(L'=', 1);
    if (eq != std::wstring::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [k, v] : options.env) {
    std::wstring wk = *os::win32::ToWide(k);
    if (v) envMap[wk] = *os::win32::ToWide(*v);
    else envMap.erase(wk);
  }
  std::wstring envBlock;
  for (const auto& [k, v] : envMap) envBlock += k + L"=" + v + L'\0';
  // Each entry ends with its own zero; this extra one ends the block.
  envBlock += L'\0';

  HANDLE stdOut = OpenInheritable(out.wstring(), true);
  HANDLE stdErr = OpenInheritable(err.wstring(), true);
  HANDLE stdIn = OpenInheritable(in.empty() ? std::wstring(L"NUL") : in.wstring(), false);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = stdIn;
  si.hStdOutput = stdOut;
  si.hStdError = stdErr;
  const std::wstring wprogram = *os::win32::ToWide(program);
  // CreateProcessW may write into the command line, so it gets a mutable buffer. Inheritance must
  // be on for the standard handles to reach the child, and CREATE_UNICODE_ENVIRONMENT tells the
  // system that the block is wide.
  const BOOL ok = CreateProcessW(wprogram.c_str(), wcmd.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | flags, envBlock.data(), nullptr, &si, &started);
  // A started child has its own copies by now, so these are closed on success and failure alike.
  CloseHandle(stdOut);
  CloseHandle(stdErr);
  CloseHandle(stdIn);
  return ok;
}

SpawnResult Spawn(const std::string& program, const SpawnOptions& options) {
  TempDir dir;
  SpawnResult r;
  PROCESS_INFORMATION pi{};
  // When the program cannot start, the status stays -1 and both texts stay empty.
  if (!StartChild(program, options, {}, dir.path() / "out", dir.path() / "err", 0, pi)) return r;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Codes above 0x7FFFFFFF turn negative: 0xC0000005 gives -1073741819.
  r.status = static_cast<int>(code);
  r.out = ReadFileBytes(dir.path().string() + "\\out");
  r.err = ReadFileBytes(dir.path().string() + "\\err");
  return r;
}

}  // namespace testing_support
