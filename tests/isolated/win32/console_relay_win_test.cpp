// The exec client's pseudoconsole relay on a real console under Wine: the
// test makes a pseudoconsole of its own (a terminal's part: its input and
// output pipes), attaches to it and makes it its standard streams, then
// sets the relay up as exec does against a service that serves
// pseudoconsoles. Its own process, since the relay is set up once per
// process and the console is the process's.
#define NTDDI_VERSION 0x0A000006
#include <gtest/gtest.h>
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "client/pipe.h"
#include "os/launch.h"
#include "os/stream.h"
#include "protocol/console_sizes.h"

namespace {

constexpr wchar_t kStay[] = L"--stay-on-console";

// Started with kStay: a process that keeps the pseudoconsole's console
// alive for the test to attach to, reading nothing.
const bool stayer = [] {
  if (std::wstring(GetCommandLineW()).find(kStay) != std::wstring::npos) {
    Sleep(60000);
    ExitProcess(0);
  }
  return false;
}();

class Terminal {
 public:
  Terminal() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    HANDLE inRead, outWrite;
    if (!CreatePipe(&inRead, &input_, &sa, 0) || !CreatePipe(&output_, &outWrite, &sa, 0)) return;
    const bool made = SUCCEEDED(CreatePseudoConsole(COORD{100, 30}, inRead, outWrite, 0, &console_));
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (!made) return;
    reader_ = std::thread([this] {
      char buf[4096];
      DWORD n = 0;
      while (ReadFile(output_, buf, sizeof buf, &n, nullptr) && n > 0) {
        std::lock_guard hold(lock_);
        shown_.append(buf, n);
        more_.notify_all();
      }
    });
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    list_.resize(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console_, sizeof console_, nullptr,
                                   nullptr)) {
      return;
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = attrs;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" " + kStay;
    started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                              nullptr, &si.StartupInfo, &stayer_) != 0;
  }
  ~Terminal() {
    if (started_) {
      TerminateProcess(stayer_.hProcess, 0);
      WaitForSingleObject(stayer_.hProcess, INFINITE);
      CloseHandle(stayer_.hThread);
      CloseHandle(stayer_.hProcess);
    }
    if (console_) ClosePseudoConsole(console_);
    if (reader_.joinable()) reader_.join();
    CloseHandle(input_);
    CloseHandle(output_);
  }

  bool Started() const { return started_; }
  DWORD Pid() const { return stayer_.dwProcessId; }
  bool Type(const std::string& bytes) {
    DWORD n = 0;
    return WriteFile(input_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
  }
  // Waits until the terminal's output holds `text`.
  void WaitShown(const std::string& text) {
    std::unique_lock hold(lock_);
    more_.wait(hold, [&] { return shown_.find(text) != std::string::npos; });
  }

 private:
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
  HPCON console_ = nullptr;
  std::string list_;
  PROCESS_INFORMATION stayer_{};
  bool started_ = false;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable more_;
  std::string shown_;
};

DWORD ModeOf(HANDLE h) {
  DWORD mode = 0;
  GetConsoleMode(h, &mode);
  return mode;
}

TEST(ConsoleRelay, PseudoConsoleRelayOnARealConsole) {
  ASSERT_TRUE(os::PseudoConsoleAvailable());
  Terminal terminal;
  ASSERT_TRUE(terminal.Started());
  FreeConsole();
  bool attached = false;
  for (int i = 0; i < 100 && !attached; ++i) {
    attached = AttachConsole(terminal.Pid()) != 0;
    if (!attached) Sleep(20);
  }
  ASSERT_TRUE(attached) << GetLastError();
  const HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  const HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  SetStdHandle(STD_INPUT_HANDLE, in);
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  SetStdHandle(STD_ERROR_HANDLE, out);
  // The relay's streams are read from the system's handles on first use.
  const DWORD inputMode = ModeOf(in), outputMode = ModeOf(out);

  bool asked = false;
  client::initializePipe([&] { return asked = true; });
  ASSERT_TRUE(asked);
  ASSERT_EQ(client::PseudoConsoleSize(), (os::ConsoleSize{100, 30}));
  EXPECT_EQ(ModeOf(in), os::VirtualTerminalInputMode(inputMode));
  EXPECT_EQ(ModeOf(out), os::VirtualTerminalOutputMode(outputMode));
  // Standard error is the output pipe too: the program's is the console's.
  EXPECT_EQ(client::StandardError().handle, client::StandardOutput().handle);
  EXPECT_FALSE(os::IsConsole(client::StandardInput().handle));

  // Typed keys pass raw, Ctrl-Z and non-ASCII text included.
  const std::string typed = "ab\x1A" "c\xC3\xA9";
  ASSERT_TRUE(terminal.Type(typed));
  std::string got;
  char buf[64];
  while (got.size() < typed.size()) {
    auto n = os::ReadHandle(client::StandardInput().handle, buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, typed);

  // What the program's pseudoconsole writes reaches this console.
  const std::string text = "w\xC3\xB6rld \xE6\x97\xA5";
  ASSERT_TRUE(os::WriteHandle(client::StandardOutput().handle, text.data(), text.size()).has_value());
  terminal.WaitShown(text);

  // A change of the console's window goes on the sizes pipe, as one
  // record of the new size.
  const auto sizes = client::ConsoleSizesPipe();
  ASSERT_TRUE(sizes.has_value());
  const SMALL_RECT narrower{0, 0, 79, 24};
  ASSERT_TRUE(SetConsoleWindowInfo(out, TRUE, &narrower)) << GetLastError();
  ASSERT_EQ(os::ConsoleWindowSize(out), (os::ConsoleSize{80, 25}));
  std::string record;
  while (record.size() < protocol::kConsoleSizeRecord) {
    auto n = os::ReadHandle(*sizes, buf, protocol::kConsoleSizeRecord - record.size());
    ASSERT_TRUE(n && *n > 0);
    record.append(buf, *n);
  }
  EXPECT_EQ(record, protocol::EncodeConsoleSize({80, 25}));

  // The output pipe ends with the client's own copy gone: finishRelays
  // returns, and the console has its modes back.
  client::finishRelays();
  EXPECT_EQ(ModeOf(in), inputMode);
  EXPECT_EQ(ModeOf(out), outputMode);
  FreeConsole();
}

}  // namespace
