// A service that ends without stopping (a crash, or killed) takes every
// program it started, and what they started, with it: the job objects of
// their trees are closed with the service's last handle, and they kill on
// close.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "os/win32/launch_win.h"
#include "os/win32/wide_win.h"
#include "support/corpora.h"
#include "support/spawn.h"
#include "support/tempdir.h"

namespace {

using testing_support::ProbeExecutable;
using testing_support::ProcessRuns;
using testing_support::ReadFileBytes;

// The number after `word ` on a line of `text`, 0 when there is none.
unsigned long NumberAfter(const std::string& text, const std::string& word) {
  const auto at = text.find(word + " ");
  if (at == std::string::npos) return 0;
  const auto end = text.find('\n', at);
  if (end == std::string::npos) return 0;
  return std::stoul(text.substr(at + word.size() + 1, end - at - word.size() - 1));
}

bool EndsSoon(unsigned long pid) {
  for (int i = 0; i < 200; ++i) {
    if (!ProcessRuns(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(ServiceEnd, AServiceKilledMidRunEndsItsProgramsAndWhatTheyStarted) {
  testing_support::TempDir dir;
  const std::string outPath = (dir.path() / "out").string();
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out = CreateFileW(os::win32::ToWide(outPath)->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  std::wstring line = L"\"" + *os::win32::ToWide(testing_support::HostPath(TOLVANE_TREE_HOLDER)) + L"\" \"" +
                      *os::win32::ToWide(ProbeExecutable()) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = out;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(out);
  CloseHandle(pi.hThread);

  unsigned long program = 0, grandchild = 0;
  std::string shown;
  for (int i = 0; i < 400 && (program == 0 || grandchild == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    shown = ReadFileBytes(outPath);
    program = NumberAfter(shown, "program");
    grandchild = NumberAfter(shown, "started");
  }
  ASSERT_NE(program, 0u) << shown;
  ASSERT_NE(grandchild, 0u) << shown;
  EXPECT_TRUE(ProcessRuns(program));
  EXPECT_TRUE(ProcessRuns(grandchild));

  ASSERT_TRUE(TerminateProcess(pi.hProcess, 9));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(EndsSoon(program)) << "the program still runs after its service ended";
  EXPECT_TRUE(EndsSoon(grandchild)) << "the program's child still runs after the service ended";
}

// A program is created in its job (the launcher's attribute): a service
// that dies right after the creation, while the program is still suspended
// and before any other step, leaves no suspended program behind.
TEST(ServiceEnd, AProgramIsCreatedInItsJob) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> buffer(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  ASSERT_TRUE(InitializeProcThreadAttributeList(attrs, 1, 0, &size));
  HANDLE listed = job;
  ASSERT_TRUE(os::win32::ListJob(attrs, &listed)) << "the system does not take the job attribute";

  std::wstring line = L"\"" + *os::win32::ToWide(ProbeExecutable()) + L"\" sleep 60000";
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                             CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi));
  DeleteProcThreadAttributeList(attrs);
  CloseHandle(pi.hThread);
  BOOL inJob = FALSE;
  EXPECT_TRUE(IsProcessInJob(pi.hProcess, job, &inJob));
  EXPECT_TRUE(inJob) << "the suspended program is not in its job";
  // The service's last handle of the job goes, as when it dies.
  CloseHandle(job);
  const bool ended = WaitForSingleObject(pi.hProcess, 10000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(ended) << "a suspended program outlived its job";
}

}  // namespace
