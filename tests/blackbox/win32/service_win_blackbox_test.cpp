// Service mode through the service control manager (Wine's under Wine): a
// test service (tests/service) runs the real dispatcher, execute and
// LoggerHandler; the test sees its statuses through QueryServiceStatusEx and
// its events through the copy that the test service writes to a file.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "os/win32/wide_win.h"
#include "support/corpora.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;

std::wstring Wide(const std::string& s) { return *os::win32::ToWide(s); }

std::string ReadText(const std::string& path) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Polls until `done` holds (at most `timeout`).
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One service registered for one test, removed at the end.
class TestService {
 public:
  explicit TestService(const std::string& args) {
    static int counter = 0;
    name_ = L"tolvane-runas-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (scm_ == nullptr) return;
    const std::wstring path =
        L"\"" + Wide(testing_support::HostPath(TOLVANE_TEST_SERVICE)) + L"\" " + Wide(args);
    service_ = CreateServiceW(scm_, name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  }
  ~TestService() {
    if (service_ != nullptr) {
      SERVICE_STATUS s;
      if (Status().dwCurrentState != SERVICE_STOPPED) ControlService(service_, SERVICE_CONTROL_STOP, &s);
      DeleteService(service_);
      CloseServiceHandle(service_);
    }
    if (scm_ != nullptr) CloseServiceHandle(scm_);
  }
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  bool Registered() const { return service_ != nullptr; }
  SC_HANDLE Handle() const { return service_; }

  SERVICE_STATUS_PROCESS Status() const {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed)) {
      s.dwCurrentState = 0;
    }
    return s;
  }

  // Waits until the service reports `state` with `accepted` controls;
  // returns the status seen last.
  SERVICE_STATUS_PROCESS WaitFor(DWORD state, DWORD accepted) const {
    SERVICE_STATUS_PROCESS s{};
    Eventually([&] {
      s = Status();
      return s.dwCurrentState == state && s.dwControlsAccepted == accepted;
    });
    return s;
  }

 private:
  std::wstring name_;
  SC_HANDLE scm_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

struct NamedEvent {
  explicit NamedEvent(const std::string& name) : handle(CreateEventW(nullptr, TRUE, FALSE, Wide(name).c_str())) {}
  ~NamedEvent() { CloseHandle(handle); }
  bool IsSet() const { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }
  HANDLE handle;
};

// The exit code of a process once it has ended (at most 30 s).
DWORD ExitCodeOf(DWORD pid) {
  HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (p == nullptr) return 0xFFFFFFFF;
  DWORD code = 0xFFFFFFFE;
  if (WaitForSingleObject(p, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(p, &code);
  CloseHandle(p);
  return code;
}

bool HasLine(const std::string& file, const std::string& line) {
  for (const std::string& l : Lines(ReadText(file))) {
    if (l == line) return true;
  }
  return false;
}

// Start pending, running, an interrogate request, a stop: the statuses and
// events as the service control manager and the event log get them.
TEST(ServiceManager, StartRunInterrogateStop) {
  testing_support::TempDir dir;
  const std::string events = (dir.path() / "events.txt").string();
  const std::string name = "tolvane-runas-test-" + std::to_string(GetCurrentProcessId());
  NamedEvent go(name + "-go");
  NamedEvent closed(name + "-closed");
  TestService service("held " + name + " \"" + events + "\"");
  ASSERT_TRUE(service.Registered()) << GetLastError();
  ASSERT_TRUE(StartServiceW(service.Handle(), 0, nullptr)) << GetLastError();

  // The server start is held: the service stays start pending, accepting
  // no control (a stop is refused by the manager) and giving a wait hint.
  // (The manager's own start pending, before the service's first report,
  // accepts nothing either; the service's report is the one with the
  // checkpoint.)
  SERVICE_STATUS_PROCESS s{};
  Eventually([&] {
    s = service.Status();
    return s.dwCurrentState == SERVICE_START_PENDING && s.dwCheckPoint == 1;
  });
  ASSERT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(s.dwControlsAccepted, 0u);
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  EXPECT_EQ(s.dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(s.dwCheckPoint, 1u);
  EXPECT_EQ(s.dwWaitHint, 30000u);
  SERVICE_STATUS refused{};
  EXPECT_FALSE(ControlService(service.Handle(), SERVICE_CONTROL_STOP, &refused));
  // Windows documents 1061 for a pending service; Wine answers 1052, "not
  // acceptable to the service".
  const DWORD why = GetLastError();
  EXPECT_TRUE(why == ERROR_SERVICE_CANNOT_ACCEPT_CTRL || why == ERROR_INVALID_SERVICE_CONTROL) << why;
  EXPECT_EQ(s.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  const DWORD pid = s.dwProcessId;
  EXPECT_FALSE(HasLine(events, "4|0|1|tolvane-runas started"));

  SetEvent(go.handle);
  s = service.WaitFor(SERVICE_RUNNING, 5);
  ASSERT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  EXPECT_EQ(s.dwServiceSpecificExitCode, 0u);
  EXPECT_TRUE(HasLine(events, "4|0|1|tolvane-runas started")) << ReadText(events);

  // Interrogate: a warning event, and the service goes on running.
  SERVICE_STATUS plain{};
  EXPECT_TRUE(ControlService(service.Handle(), SERVICE_CONTROL_INTERROGATE, &plain)) << GetLastError();
  EXPECT_TRUE(Eventually([&] { return HasLine(events, "2|0|1|Unexpected command received:  cmd=4"); }))
      << ReadText(events);
  EXPECT_EQ(service.Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_FALSE(closed.IsSet());

  // Stop: the server is closed before the stopped status arrives.
  EXPECT_TRUE(ControlService(service.Handle(), SERVICE_CONTROL_STOP, &plain)) << GetLastError();
  s = service.WaitFor(SERVICE_STOPPED, 0);
  ASSERT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_TRUE(closed.IsSet());
  EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(s.dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(ExitCodeOf(pid), 0u);

  // Under Wine the parent is services.exe, in a session other than 0, so
  // the real check would refuse this process (see the unit tests).
  const auto lines = Lines(ReadText(events));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("4|0|0|parent ", 0), 0u) << lines[0];
  const std::string parent = lines[0].substr(std::string("4|0|0|parent ").size());
  EXPECT_EQ(parent.substr(0, parent.find('|')), "services.exe") << lines[0];
}

// The socket server cannot start (Wine has no AF_UNIX sockets): start
// pending straight to stopped, with service-specific exit code 1, an error
// event, and the process ends with status 0.
TEST(ServiceManager, ServerThatCannotStart) {
  testing_support::TempDir dir;
  const std::string events = (dir.path() / "events.txt").string();
  TestService service("socket \"" + (dir.path() / "drive").string() + "\" \"" + events + "\"");
  ASSERT_TRUE(service.Registered()) << GetLastError();
  ASSERT_TRUE(StartServiceW(service.Handle(), 0, nullptr)) << GetLastError();
  const DWORD pid = service.Status().dwProcessId;

  const SERVICE_STATUS_PROCESS s = service.WaitFor(SERVICE_STOPPED, 0);
  ASSERT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << ReadText(events);
  EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(s.dwServiceSpecificExitCode, 1u);
  if (pid != 0) {
    EXPECT_EQ(ExitCodeOf(pid), 0u);
  }

  const std::string prefix = "1|0|1|Unable to listen runas.socket !BADKEY=";
  int errors = 0;
  for (const std::string& line : Lines(ReadText(events))) {
    EXPECT_NE(line, "4|0|1|tolvane-runas started");
    if (line.rfind(prefix, 0) == 0) {
      ++errors;
      EXPECT_GT(line.size(), prefix.size()) << "the cause's text follows the key";
    }
  }
  EXPECT_EQ(errors, 1) << ReadText(events);
}

}  // namespace
