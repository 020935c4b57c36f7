// The program that scripts/windows-acceptance.ps1 runs through `exec` on a
// real Windows machine, and the desktop application's part in that run
// (a caller that hands a channel to the runner). Several words start other
// programs (spawn, console, without-handles, call-with-channel), so a signed
// copy of it is a SYSTEM shell through `exec` of any runner that trusts its
// signature: the build signs it only for the development certificate it
// made itself, and the script refuses any other runner and removes every
// signed copy at the end (samples/CMakeLists.txt). One word chooses what it
// does:
//   echo                  copies standard input to standard output
//   err TEXT              writes "out" to standard output, TEXT to standard error
//   text                  writes a fixed non-ASCII line (UTF-8) to standard output
//   channel TEXT          writes TEXT to the handle named by CHANNEL
//   wait PIDFILE          writes its process id into PIDFILE, then sleeps 2 minutes
//   ctrlc PID             sends Ctrl+C to the console of process PID
//   behind PIDFILE        starts `wait PIDFILE` with its own standard handles,
//                         leaves it behind and writes "started"
//   tree PIDFILE          as behind, then sleeps 2 minutes itself
//   call-with-channel FILE RUNNER PROGRAM TEXT
//                         opens FILE as an inheritable handle, names it in
//                         CHANNEL and runs `RUNNER exec PROGRAM channel TEXT`;
//                         ends with the runner's exit code
//   slowhead SOCKET       sends the service half a request head and waits
//                         (30 s at most) for the answer; prints its status line
//   slowbody SOCKET       the same with a whole head and 5 of 100 body bytes
//   bighead SOCKET        sends the service a head of 9,000 bytes; prints the
//                         answer's status line, " |" and its field names
//   connections SOCKET N  holds N connections to the service, opens one more
//                         and prints its answer's status line, " | " and body
//   unread SOCKET         sends 20,000 pipelined pings, reads no answer for
//                         15 s and prints "closed" when the service has
//                         closed the connection, "open" otherwise
//   exe                   writes the path of the file it runs from
//   version FILE          writes what version.dll's GetFileVersionInfoSizeW
//                         answers for FILE; the sample imports version.dll
//                         (not a KnownDLL), so a version.dll beside it
//                         would load with it, whatever the word
//   imageload             writes its image-load mitigation policy:
//                         "prefer-system32=B no-remote=B no-low-label=B"
//   exit N                ends with exit code N
//   handles FILE          writes into FILE what its standard handles are, as
//                         "stdin=K stdout=K stderr=K", K one of none (null or
//                         INVALID_HANDLE_VALUE), nul (the null device),
//                         console, pipe, disk, char, other or invalid
//   run-with-stdin SOCKET PROGRAM VALUE
//                         asks the service itself to run `PROGRAM exit 0` on
//                         its own standard output and error, with VALUE as
//                         its standard input's handle value; prints the
//                         answer's status line, " | " and its body
//   readline              on its console: writes "name? ", reads one line
//                         with ReadConsoleW and writes "got [LINE]" with
//                         WriteConsoleW (the line without its end)
//   wide                  on its console: the `text` line with WriteConsoleW
//   crt                   the C runtime in text mode: printf of "Gr\u00fc\u00dfe
//                         caf\u00e9" in the console's output code page
//   ctrlc-wait            on its console: writes "ready", then sleeps 2
//                         minutes and ends with exit code 3; Ctrl+C ends it
//                         before, as it ends any program (STATUS_CONTROL_C_EXIT)
//   password              on its console: writes "password? ", reads a line
//                         with echo off and writes "length N" (its UTF-16
//                         units, the line's end left out)
//   size-wait             on its console: writes "size CxR" (its window's
//                         columns and rows) and "ready", then waits up to
//                         20 s for the window's size to change and writes
//                         "resized CxR"; exit code 4 when it did not change
//   spawn PROGRAM ARGS... runs PROGRAM ARGS... on its own console and
//                         standard handles; ends with its exit code
//   console FILE TYPED RUNNER WORDS...
//                         plays a terminal: runs RUNNER WORDS... on a
//                         pseudoconsole of its own (120x30), types TYPED
//                         into it (\w waits 2 s, \r is Enter, \c is Ctrl+C,
//                         \s resizes the terminal to 100x40, anything else
//                         is typed as it is), writes all the
//                         pseudoconsole's output (VT, UTF-8) into FILE and
//                         ends with the runner's exit code
//                         The console words take the console from their
//                         standard handles, or open CONIN$ and CONOUT$ when
//                         those are no console (Wine 8 attaches a program to
//                         its pseudoconsole but hands it its parent's
//                         standard handles)
//   without-handles null|invalid RUNNER WORDS...
//                         runs RUNNER WORDS... as a caller without standard
//                         handles would (a detached process whose three
//                         handles are null, or INVALID_HANDLE_VALUE, nothing
//                         inherited); ends with the runner's exit code
//   sddl PATH             prints the owner and DACL of PATH in SDDL, the
//                         path opened as a reparse point (an AF_UNIX socket
//                         file is one, which Get-Acl cannot open)
//   identity              prints the SID of its token's user and its session
//                         id: "S-1-5-18 0" for SYSTEM in session 0
//   hold-service NAME MS  holds the service NAME open for MS milliseconds,
//                         as the Services console does, and prints "held"
//                         once it holds it
//   serve SOCKET LOG S [C]
//                         an AF_UNIX server at SOCKET for C connections (1
//                         when not given), each awaited S seconds at most:
//                         appends to LOG "connection N bytes" with what its
//                         client sent (until it went, 10 s at most); binds
//                         as soon as SOCKET's folder exists, S seconds at
//                         most; exit code 0 once C connections were served
//   flood                 writes lines to its standard output until ended
//   unread-console SOCKET PROGRAM S
//                         a caller that never reads: asks the service
//                         itself to run `PROGRAM flood` on a pseudoconsole
//                         whose output is a pipe of its own, prints its
//                         process id, goes after 3 s (the connection
//                         closes) and holds the pipe's read end unread for
//                         S seconds more
//   unread-pipe SOCKET PROGRAM H S
//                         a caller whose output nobody reads: asks the
//                         service itself to run `PROGRAM flood` with its
//                         standard output and error on the client end of a
//                         named pipe of its own (4 KiB of buffer, which the
//                         program soon fills: its writes then wait), prints
//                         its process id, holds the connection H seconds,
//                         then goes (the connection and its copy of the
//                         client end close) and holds the pipe's server end
//                         unread for S seconds more
//   ping SOCKET           asks the service for /ping and prints the answer's
//                         status line
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <afunix.h>
#include <sddl.h>

#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// The line the `text` word writes: Latin, Greek, CJK and a character
// outside the Basic Multilingual Plane (a surrogate pair in UTF-16).
constexpr char kText[] = "Gr\xC3\xBC\xC3\x9F" "e J\xC3\xBCrgen \xCE\xB1\xCE\xB2\xCE\xB3 \xE6\x97\xA5\xE6\x9C\xAC "
                         "\xF0\x9F\x98\x85";

bool WriteAll(HANDLE h, const char* data, DWORD size) {
  while (size > 0) {
    DWORD n = 0;
    if (!WriteFile(h, data, size, &n, nullptr) || n == 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

bool WriteText(HANDLE h, const std::string& text) {
  return WriteAll(h, text.data(), static_cast<DWORD>(text.size()));
}

std::string Utf8(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// One command-line word, quoted so that the usual splitting gives it back.
std::wstring Quote(const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) return word;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++slashes;
    } else {
      if (c == L'"') out.append(slashes + 1, L'\\');
      slashes = 0;
    }
    out.push_back(c);
  }
  out.append(slashes, L'\\');
  return out + L"\"";
}

int Echo() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
    if (!WriteAll(out, buf, n)) return 1;
  }
  return 0;
}

int Channel(const wchar_t* text) {
  const char* value = std::getenv("CHANNEL");
  if (value == nullptr) return 3;
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(value, nullptr, 10)));
  return WriteText(h, Utf8(text)) ? 0 : 4;
}

int Wait(const wchar_t* pidFile) {
  FILE* f = _wfopen(pidFile, L"wb");
  if (f == nullptr) return 5;
  std::fprintf(f, "%lu", GetCurrentProcessId());
  std::fclose(f);
  Sleep(120000);
  return 0;
}

// A process left behind that holds this program's standard handles.
int Behind(const wchar_t* pidFile) {
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 10;
  std::wstring line = Quote(self) + L" wait " + Quote(pidFile);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 11;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return WriteText(GetStdHandle(STD_OUTPUT_HANDLE), "started\n") ? 0 : 1;
}

// The address of the AF_UNIX socket `socketPath`, with Winsock started;
// nullopt when it does not fit or Winsock does not start.
std::optional<sockaddr_un> UnixAddress(const wchar_t* socketPath) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = Utf8(socketPath);
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// A connected AF_UNIX socket to `socketPath`; INVALID_SOCKET on failure.
SOCKET ConnectUnix(const wchar_t* socketPath) {
  const auto address = UnixAddress(socketPath);
  if (!address) return INVALID_SOCKET;
  const SOCKET s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s != INVALID_SOCKET && connect(s, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// What the service sends on `s` until it closes the connection (30 s at most).
std::string ReadAnswer(SOCKET s) {
  const DWORD wait = 30000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
  std::string answer;
  char buf[512];
  int n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  return answer;
}

// How an answer is printed: its status line, then " | " and its body, or
// " | " and the names of its header fields.
enum class Shown { Status, Body, FieldNames };

int PrintAnswer(const std::string& answer, Shown how) {
  std::string shown = answer.substr(0, answer.find("\r\n"));
  const std::size_t end = answer.find("\r\n\r\n");
  if (how == Shown::Body && end != std::string::npos) shown += " | " + answer.substr(end + 4);
  if (how == Shown::FieldNames && end != std::string::npos) {
    shown += " |";
    for (std::size_t at = answer.find("\r\n"); at < end; at = answer.find("\r\n", at + 2)) {
      shown += " " + answer.substr(at + 2, answer.find(':', at) - at - 2);
    }
  }
  return WriteText(GetStdHandle(STD_OUTPUT_HANDLE), shown + "\n") ? 0 : 1;
}

// A request (one cut short, say), and the answer's status line the service
// gives (for one cut short, when the rest does not come within its time
// limit); shown as `how` says.
int Send(const wchar_t* socketPath, const std::string& request, Shown how = Shown::Status) {
  const SOCKET s = ConnectUnix(socketPath);
  if (s == INVALID_SOCKET) return 15;
  if (send(s, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) return 16;
  const std::string answer = ReadAnswer(s);
  closesocket(s);
  return PrintAnswer(answer, how);
}

// Sends the service 20,000 pipelined pings and reads none of the answers
// for 15 s; then prints "closed" when the service has closed the
// connection meanwhile (what is left to read ends within 2 s), "open"
// otherwise.
int Unread(const wchar_t* socketPath) {
  const SOCKET s = ConnectUnix(socketPath);
  if (s == INVALID_SOCKET) return 15;
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  std::string pings;
  for (int i = 0; i < 20000; ++i) pings += "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::size_t sent = 0; sent < pings.size();) {
    const int n = send(s, pings.data() + sent, static_cast<int>(pings.size() - sent), 0);
    if (n <= 0) break;  // the service reads no more until its answers are taken
    sent += static_cast<std::size_t>(n);
  }
  Sleep(15000);
  nonBlocking = 0;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  const DWORD wait = 2000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
  char buf[65536];
  int n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) {
  }
  const bool closed = n == 0 || WSAGetLastError() != WSAETIMEDOUT;
  closesocket(s);
  return WriteText(GetStdHandle(STD_OUTPUT_HANDLE), closed ? "closed\n" : "open\n") ? 0 : 1;
}

// Holds `count` connections to the service, then opens one more and prints
// its answer with its body.
int OneMoreConnection(const wchar_t* socketPath, unsigned long count) {
  std::vector<SOCKET> held;
  for (unsigned long i = 0; i < count; ++i) {
    const SOCKET s = ConnectUnix(socketPath);
    if (s == INVALID_SOCKET) return 15;
    held.push_back(s);
  }
  Sleep(500);
  const SOCKET extra = ConnectUnix(socketPath);
  if (extra == INVALID_SOCKET) return 15;
  const std::string answer = ReadAnswer(extra);
  closesocket(extra);
  for (const SOCKET s : held) closesocket(s);
  return PrintAnswer(answer, Shown::Body);
}

// A JSON string of `text`.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A run of `program exit 0` that this process asks for itself, on its own
// standard output and error, with `stdinValue` as the value of its standard
// input (a pseudo-handle, say); prints the answer's status line and body.
int RunWithStdin(const wchar_t* socketPath, const wchar_t* program, const wchar_t* stdinValue) {
  auto value = [](HANDLE h) { return std::to_string(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(h))); };
  const std::string path = JsonString(Utf8(program));
  const std::string record = "{\"executable\":" + path + ",\"arguments\":[" + path + ",\"exit\",\"0\"]" +
                             ",\"processID\":" + std::to_string(GetCurrentProcessId()) + ",\"stdin\":" +
                             Utf8(stdinValue) + ",\"stdout\":" + value(GetStdHandle(STD_OUTPUT_HANDLE)) +
                             ",\"stderr\":" + value(GetStdHandle(STD_ERROR_HANDLE)) + "}";
  return Send(socketPath,
              "POST /run HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(record.size()) + "\r\n\r\n" + record,
              Shown::Body);
}

// Ctrl+C to every process of the console that process `pid` is attached
// to, as a user's key press would send it; this process ignores it itself.
int CtrlC(DWORD pid) {
  FreeConsole();
  if (!AttachConsole(pid)) return 6;
  SetConsoleCtrlHandler(nullptr, TRUE);
  const BOOL sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  Sleep(1000);
  FreeConsole();
  return sent ? 0 : 7;
}

int CallWithChannel(const wchar_t* file, const wchar_t* runner, const wchar_t* program, const wchar_t* text) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE channel = CreateFileW(file, GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (channel == INVALID_HANDLE_VALUE) return 8;
  SetEnvironmentVariableW(L"CHANNEL",
                          std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(channel)))
                              .c_str());
  std::wstring line = Quote(runner) + L" exec " + Quote(program) + L" channel " + Quote(text);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The runner inherits the channel, as it inherits it from the desktop
  // application; its standard handles are this process's.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 9;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(channel);
  return static_cast<int>(code);
}

// What the standard handle `h` is; `input` tells how the null device is
// recognised: a read that ends at once, or a write that is taken.
const char* HandleKind(HANDLE h, bool input) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return "invalid";
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) return "console";
  if (type == FILE_TYPE_PIPE) return "pipe";
  if (type == FILE_TYPE_DISK) return "disk";
  if (type != FILE_TYPE_CHAR) return "other";
  char byte = 'x';
  DWORD n = 0;
  const bool nul = input ? ReadFile(h, &byte, 1, &n, nullptr) && n == 0 : WriteFile(h, &byte, 1, &n, nullptr) && n == 1;
  return nul ? "nul" : "char";
}

int Handles(const wchar_t* file) {
  const std::string report = std::string("stdin=") + HandleKind(GetStdHandle(STD_INPUT_HANDLE), true) +
                             " stdout=" + HandleKind(GetStdHandle(STD_OUTPUT_HANDLE), false) +
                             " stderr=" + HandleKind(GetStdHandle(STD_ERROR_HANDLE), false);
  HANDLE out = CreateFileW(file, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 17;
  const bool written = WriteText(out, report);
  CloseHandle(out);
  return written ? 0 : 18;
}

std::wstring CommandLine(int argc, wchar_t** argv);
int WaitFor(PROCESS_INFORMATION& pi);

int WithoutHandles(const std::wstring& none, int argc, wchar_t** argv) {
  HANDLE missing = none == L"invalid" ? INVALID_HANDLE_VALUE : nullptr;
  std::wstring line = CommandLine(argc, argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = missing;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
    return 19;
  }
  return WaitFor(pi);
}

// The console this program is attached to, for input or for output: its
// standard handle when that is a console, else the console's own device.
HANDLE ConsoleHandle(bool input) {
  HANDLE h = GetStdHandle(input ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) return h;
  return CreateFileW(input ? L"CONIN$" : L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

bool WriteConsoleText(const std::wstring& text) {
  const HANDLE out = ConsoleHandle(false);
  DWORD n = 0;
  return WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
}

int ReadLine() {
  if (!WriteConsoleText(L"name? ")) return 20;
  wchar_t line[256];
  DWORD n = 0;
  if (!ReadConsoleW(ConsoleHandle(true), line, 256, &n, nullptr)) return 21;
  std::wstring got(line, n);
  while (!got.empty() && (got.back() == L'\n' || got.back() == L'\r')) got.pop_back();
  return WriteConsoleText(L"got [" + got + L"]\r\n") ? 0 : 22;
}

int Wide() {
  const int n = MultiByteToWideChar(CP_UTF8, 0, kText, -1, nullptr, 0);
  std::wstring text(n > 0 ? n - 1 : 0, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, kText, -1, text.data(), n);
  return WriteConsoleText(text + L"\r\n") ? 0 : 23;
}

// Text as most console programs write it: bytes in the console's output
// code page through the C runtime's stdout in text mode ("\n" becomes
// "\r\n").
int Crt() {
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) && !_wfreopen(L"CONOUT$", L"w", stdout)) return 24;
  const wchar_t text[] = L"Gr\u00fc\u00dfe caf\u00e9";
  char bytes[64];
  const int n = WideCharToMultiByte(GetConsoleOutputCP(), 0, text, -1, bytes, sizeof bytes, nullptr, nullptr);
  if (n <= 0) return 25;
  std::printf("%s\n", bytes);
  return std::fflush(stdout) == 0 ? 0 : 26;
}

int Password() {
  if (!WriteConsoleText(L"password? ")) return 28;
  const HANDLE in = ConsoleHandle(true);
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode) || !SetConsoleMode(in, mode & ~ENABLE_ECHO_INPUT)) return 29;
  wchar_t line[256];
  DWORD n = 0;
  const BOOL read = ReadConsoleW(in, line, 256, &n, nullptr);
  SetConsoleMode(in, mode);
  if (!read) return 30;
  while (n > 0 && (line[n - 1] == L'\n' || line[n - 1] == L'\r')) --n;
  return WriteConsoleText(L"\r\nlength " + std::to_wstring(n) + L"\r\n") ? 0 : 31;
}

// The command line of argv[0..argc).
std::wstring CommandLine(int argc, wchar_t** argv) {
  std::wstring line;
  for (int i = 0; i < argc; ++i) line += (i > 0 ? L" " : L"") + Quote(argv[i]);
  return line;
}

int WaitFor(PROCESS_INFORMATION& pi) {
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

int Identity() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 1;
  char buf[256];
  DWORD size = 0;
  const BOOL got = GetTokenInformation(token, TokenUser, buf, sizeof buf, &size);
  CloseHandle(token);
  if (!got) return 1;
  LPWSTR sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid)) return 1;
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  const bool written = WriteText(GetStdHandle(STD_OUTPUT_HANDLE), Utf8(sid) + " " + std::to_string(session) + "\n");
  LocalFree(sid);
  return written ? 0 : 1;
}

int HoldService(const wchar_t* name, DWORD ms) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return 1;
  SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  if (service == nullptr) {
    CloseServiceHandle(manager);
    return 2;
  }
  const bool written = WriteText(GetStdHandle(STD_OUTPUT_HANDLE), "held\n");
  Sleep(ms);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return written ? 0 : 1;
}

// The SDDL of the owner and DACL of `path`, read through a handle of the
// path itself (FILE_FLAG_OPEN_REPARSE_POINT: never a link's target).
int PrintSddl(const wchar_t* path) {
  const HANDLE h = CreateFileW(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "open: error %lu\n", GetLastError());
    return 1;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  const DWORD e = GetSecurityInfo(h, SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &sd);
  CloseHandle(h);
  if (e != ERROR_SUCCESS) {
    std::fprintf(stderr, "GetSecurityInfo: error %lu\n", e);
    return 1;
  }
  LPWSTR text = nullptr;
  const BOOL converted = ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, what, &text, nullptr);
  LocalFree(sd);
  if (!converted) {
    std::fprintf(stderr, "ConvertSecurityDescriptorToStringSecurityDescriptorW: error %lu\n", GetLastError());
    return 1;
  }
  const bool written = WriteText(GetStdHandle(STD_OUTPUT_HANDLE), Utf8(text) + "\n");
  LocalFree(text);
  return written ? 0 : 1;
}

int Spawn(int argc, wchar_t** argv) {
  std::wstring line = CommandLine(argc, argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 32;
  return WaitFor(pi);
}

DWORD WINAPI CollectOutput(void* state) {
  auto* job = static_cast<std::pair<HANDLE, std::string*>*>(state);
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(job->first, buf, sizeof buf, &n, nullptr) && n > 0) job->second->append(buf, n);
  return 0;
}

int OnConsole(const wchar_t* file, const std::wstring& typed, int argc, wchar_t** argv) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  HANDLE inRead, inWrite, outRead, outWrite;
  if (!CreatePipe(&inRead, &inWrite, &sa, 0) || !CreatePipe(&outRead, &outWrite, &sa, 0)) return 33;
  HPCON console = nullptr;
  if (FAILED(CreatePseudoConsole(COORD{120, 30}, inRead, outWrite, 0, &console))) return 34;
  CloseHandle(inRead);
  CloseHandle(outWrite);
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string list(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console, sizeof console, nullptr,
                                 nullptr)) {
    return 35;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = attrs;
  std::wstring line = CommandLine(argc, argv);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    return 36;
  }
  std::string output;
  std::pair<HANDLE, std::string*> job{outRead, &output};
  HANDLE reader = CreateThread(nullptr, 0, CollectOutput, &job, 0, nullptr);
  for (std::size_t i = 0; i < typed.size(); ++i) {
    std::string bytes;
    if (typed[i] == L'\\' && i + 1 < typed.size() && std::wstring_view(L"wrcs").find(typed[i + 1]) != std::wstring_view::npos) {
      const wchar_t escape = typed[++i];
      if (escape == L'w') Sleep(2000);
      if (escape == L's' && FAILED(ResizePseudoConsole(console, COORD{100, 40}))) break;
      bytes = escape == L'r' ? "\r" : escape == L'c' ? "\x03" : "";
    } else {
      bytes = Utf8(std::wstring(1, typed[i]).c_str());
    }
    if (!bytes.empty() && !WriteAll(inWrite, bytes.data(), static_cast<DWORD>(bytes.size()))) break;
  }
  const int code = WaitFor(pi);
  // The host writes the last of the output and goes; the output ends then.
  ClosePseudoConsole(console);
  WaitForSingleObject(reader, INFINITE);
  CloseHandle(reader);
  CloseHandle(inWrite);
  CloseHandle(outRead);
  DeleteProcThreadAttributeList(attrs);
  HANDLE out = CreateFileW(file, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 37;
  const bool written = WriteText(out, output);
  CloseHandle(out);
  return written ? code : 38;
}

std::optional<COORD> WindowSize(HANDLE out) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(out, &info)) return std::nullopt;
  return COORD{static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1),
               static_cast<SHORT>(info.srWindow.Bottom - info.srWindow.Top + 1)};
}

std::wstring SizeText(COORD size) { return std::to_wstring(size.X) + L"x" + std::to_wstring(size.Y); }

int SizeWait() {
  const HANDLE out = ConsoleHandle(false);
  const auto first = WindowSize(out);
  if (!first || !WriteConsoleText(L"size " + SizeText(*first) + L"\r\nready\r\n")) return 39;
  for (int i = 0; i < 400; ++i) {
    Sleep(50);
    const auto now = WindowSize(out);
    if (now && (now->X != first->X || now->Y != first->Y)) {
      return WriteConsoleText(L"resized " + SizeText(*now) + L"\r\n") ? 0 : 39;
    }
  }
  return 4;
}

int CtrlCWait() {
  if (!WriteConsoleText(L"ready\r\n")) return 27;
  Sleep(120000);
  return 3;
}

int Serve(const wchar_t* socketPath, const wchar_t* log, DWORD seconds, DWORD connections) {
  const auto address = UnixAddress(socketPath);
  if (!address) return 14;
  // The socket's folder may be made after the start (by another account):
  // a new socket is bound every 100 ms until the bind succeeds.
  SOCKET listener = INVALID_SOCKET;
  for (const ULONGLONG until = GetTickCount64() + seconds * 1000ULL;;) {
    listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener == INVALID_SOCKET) return 13;
    if (bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) break;
    closesocket(listener);
    if (GetTickCount64() >= until) return 15;
    Sleep(100);
  }
  if (listen(listener, 4) != 0) {
    closesocket(listener);
    DeleteFileW(socketPath);
    return 15;
  }
  int code = 0;
  for (DWORD served = 0; served < connections && code == 0; ++served) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    timeval limit{static_cast<long>(seconds), 0};
    code = 40;
    if (select(0, &ready, nullptr, nullptr, &limit) != 1) break;
    const SOCKET c = accept(listener, nullptr, nullptr);
    if (c == INVALID_SOCKET) break;
    const DWORD wait = 10000;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
    std::size_t got = 0;
    char buf[512];
    int n;
    while ((n = recv(c, buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(n);
    closesocket(c);
    FILE* f = _wfopen(log, L"ab");
    if (f != nullptr) {
      std::fprintf(f, "connection %zu bytes\n", got);
      std::fclose(f);
      code = 0;
    }
  }
  closesocket(listener);
  DeleteFileW(socketPath);
  return code;
}

int Flood() {
  const std::string line = std::string(78, 'x') + "\r\n";
  while (WriteText(GetStdHandle(STD_OUTPUT_HANDLE), line)) {
  }
  return 0;
}

// Posts the run record `record` on a connection of its own, left open in
// `s`, and prints this process's id; 0, or the exit code of the step that
// failed.
int PostAndTell(const wchar_t* socketPath, const std::string& record, SOCKET& s) {
  const std::string request =
      "POST /run HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(record.size()) + "\r\n\r\n" + record;
  s = ConnectUnix(socketPath);
  if (s == INVALID_SOCKET) return 42;
  if (send(s, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) return 43;
  return WriteText(GetStdHandle(STD_OUTPUT_HANDLE), std::to_string(GetCurrentProcessId()) + "\n") ? 0 : 1;
}

int UnreadConsole(const wchar_t* socketPath, const wchar_t* program, DWORD seconds) {
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  if (!CreatePipe(&inRead, &inWrite, nullptr, 0) || !CreatePipe(&outRead, &outWrite, nullptr, 0)) return 41;
  auto value = [](HANDLE h) { return std::to_string(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(h))); };
  const std::string path = JsonString(Utf8(program));
  const std::string record = "{\"executable\":" + path + ",\"arguments\":[" + path + ",\"flood\"]" +
                             ",\"processID\":" + std::to_string(GetCurrentProcessId()) + ",\"stdin\":" + value(inRead) +
                             ",\"stdout\":" + value(outWrite) + ",\"stderr\":" + value(outWrite) +
                             ",\"consoleColumns\":80,\"consoleRows\":25}";
  SOCKET s = INVALID_SOCKET;
  if (const int failed = PostAndTell(socketPath, record, s); failed != 0) return failed;
  Sleep(3000);
  // The caller goes; the service has its own copies of the pipe ends.
  closesocket(s);
  CloseHandle(outWrite);
  CloseHandle(inWrite);
  CloseHandle(inRead);
  Sleep(seconds * 1000);
  CloseHandle(outRead);
  return 0;
}

// The word unread-pipe (see the top of the file).
int UnreadPipe(const wchar_t* socketPath, const wchar_t* program, DWORD hold, DWORD seconds) {
  const std::wstring name = L"\\\\.\\pipe\\tolvane-unread-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   4096, 4096, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return 44;
  HANDLE client = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (client == INVALID_HANDLE_VALUE) return 45;
  const std::string value = std::to_string(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(client)));
  const std::string path = JsonString(Utf8(program));
  const std::string record = "{\"executable\":" + path + ",\"arguments\":[" + path + ",\"flood\"]" +
                             ",\"processID\":" + std::to_string(GetCurrentProcessId()) +
                             ",\"stdin\":18446744073709551615,\"stdout\":" + value + ",\"stderr\":" + value + "}";
  SOCKET s = INVALID_SOCKET;
  if (const int failed = PostAndTell(socketPath, record, s); failed != 0) return failed;
  Sleep(hold * 1000);
  closesocket(s);
  CloseHandle(client);
  Sleep(seconds * 1000);
  CloseHandle(server);
  return 0;
}

}  // namespace

// wmain: the words as UTF-16, whatever the code page (non-ASCII paths).
int wmain(int argc, wchar_t** argv) {
  const std::wstring word = argc > 1 ? argv[1] : L"";
  if (word == L"echo") return Echo();
  if (word == L"err" && argc > 2) {
    return WriteText(GetStdHandle(STD_OUTPUT_HANDLE), "out") &&
                   WriteText(GetStdHandle(STD_ERROR_HANDLE), Utf8(argv[2]))
               ? 0
               : 1;
  }
  if (word == L"text") return WriteText(GetStdHandle(STD_OUTPUT_HANDLE), std::string(kText) + "\n") ? 0 : 1;
  if (word == L"channel" && argc > 2) return Channel(argv[2]);
  if (word == L"wait" && argc > 2) return Wait(argv[2]);
  if (word == L"behind" && argc > 2) return Behind(argv[2]);
  if (word == L"tree" && argc > 2) {
    if (const int code = Behind(argv[2]); code != 0) return code;
    Sleep(120000);
    return 0;
  }
  if (word == L"ctrlc" && argc > 2) return CtrlC(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  if (word == L"call-with-channel" && argc > 5) return CallWithChannel(argv[2], argv[3], argv[4], argv[5]);
  if (word == L"slowhead" && argc > 2) return Send(argv[2], "POST /run HTTP/1.1\r\nHost: x\r\nContent-Le");
  if (word == L"slowbody" && argc > 2) {
    return Send(argv[2], "POST /run HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"exe");
  }
  if (word == L"bighead" && argc > 2) {
    return Send(argv[2], "GET /ping HTTP/1.1\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n", Shown::FieldNames);
  }
  if (word == L"unread" && argc > 2) return Unread(argv[2]);
  if (word == L"connections" && argc > 3) return OneMoreConnection(argv[2], std::wcstoul(argv[3], nullptr, 10));
  if (word == L"exe") {
    wchar_t self[32768];
    const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    return n > 0 && n < 32768 && WriteText(GetStdHandle(STD_OUTPUT_HANDLE), Utf8(self)) ? 0 : 1;
  }
  if (word == L"version" && argc > 2) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(argv[2], &ignored);
    return WriteText(GetStdHandle(STD_OUTPUT_HANDLE), std::to_string(size) + "\n") ? 0 : 1;
  }
  if (word == L"imageload") {
    PROCESS_MITIGATION_IMAGE_LOAD_POLICY policy{};
    if (!GetProcessMitigationPolicy(GetCurrentProcess(), ProcessImageLoadPolicy, &policy, sizeof policy)) return 1;
    const std::string line = "prefer-system32=" + std::to_string(policy.PreferSystem32Images) +
                             " no-remote=" + std::to_string(policy.NoRemoteImages) +
                             " no-low-label=" + std::to_string(policy.NoLowMandatoryLabelImages) + "\n";
    return WriteText(GetStdHandle(STD_OUTPUT_HANDLE), line) ? 0 : 1;
  }
  if (word == L"exit" && argc > 2) return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
  if (word == L"handles" && argc > 2) return Handles(argv[2]);
  if (word == L"run-with-stdin" && argc > 4) return RunWithStdin(argv[2], argv[3], argv[4]);
  if (word == L"readline") return ReadLine();
  if (word == L"wide") return Wide();
  if (word == L"crt") return Crt();
  if (word == L"ctrlc-wait") return CtrlCWait();
  if (word == L"password") return Password();
  if (word == L"size-wait") return SizeWait();
  if (word == L"spawn" && argc > 2) return Spawn(argc - 2, argv + 2);
  if (word == L"console" && argc > 4) return OnConsole(argv[2], argv[3], argc - 4, argv + 4);
  if (word == L"without-handles" && argc > 3) return WithoutHandles(argv[2], argc - 3, argv + 3);
  if (word == L"sddl" && argc > 2) return PrintSddl(argv[2]);
  if (word == L"identity") return Identity();
  if (word == L"hold-service" && argc > 3) return HoldService(argv[2], std::wcstoul(argv[3], nullptr, 10));
  if (word == L"serve" && argc > 4) {
    const DWORD connections = argc > 5 ? std::wcstoul(argv[5], nullptr, 10) : 1;
    return Serve(argv[2], argv[3], std::wcstoul(argv[4], nullptr, 10), connections);
  }
  if (word == L"flood") return Flood();
  if (word == L"unread-console" && argc > 4) return UnreadConsole(argv[2], argv[3], std::wcstoul(argv[4], nullptr, 10));
  if (word == L"unread-pipe" && argc > 5) {
    return UnreadPipe(argv[2], argv[3], std::wcstoul(argv[4], nullptr, 10), std::wcstoul(argv[5], nullptr, 10));
  }
  if (word == L"ping" && argc > 2) return Send(argv[2], "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::fputs("usage: acceptance_sample echo | err TEXT | text | channel TEXT | wait PIDFILE | behind PIDFILE | tree PIDFILE |"
             " ctrlc PID |"
             " call-with-channel FILE RUNNER PROGRAM TEXT | slowhead SOCKET | slowbody SOCKET | bighead SOCKET |"
             " connections SOCKET N | unread SOCKET |"
             " exit N | handles FILE | run-with-stdin SOCKET PROGRAM VALUE |"
             " readline | wide | crt | ctrlc-wait | password | size-wait | spawn PROGRAM ARGS... | console FILE TYPED RUNNER WORDS... |"
             " without-handles null|invalid RUNNER WORDS... | sddl PATH | identity | hold-service NAME MS |"
             " serve SOCKET LOG S [C] | flood | unread-console SOCKET PROGRAM S | unread-pipe SOCKET PROGRAM H S |"
             " ping SOCKET\n",
             stderr);
  return 2;
}
