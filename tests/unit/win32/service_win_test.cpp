// The Windows service facility in a process that the service control
// manager did not start: what the is-service check sees, and the dispatcher
// that cannot connect.
#include <gtest/gtest.h>
#include <windows.h>

#include "os/service.h"
#include "os/win32/processlist_win.h"

namespace {

bool RunningUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

TEST(ServiceWin, ProcessListHoldsThisProcess) {
  const auto list = os::win32::ProcessList();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  const DWORD self = GetCurrentProcessId();
  DWORD session = 0xFFFFFFFF;
  ASSERT_TRUE(ProcessIdToSessionId(self, &session));
  int found = 0;
  for (const os::ProcessEntry& p : *list) {
    if (p.pid != self) continue;
    ++found;
    EXPECT_EQ(Lower(p.imageName), "unit_tests.exe");
    EXPECT_EQ(p.sessionId, session);
  }
  EXPECT_EQ(found, 1);
  EXPECT_GT(list->size(), 1u);
}

TEST(ServiceWin, ParentProcessId) {
  const auto parent = os::win32::ParentProcessId();
  ASSERT_TRUE(parent.has_value()) << parent.error().Message();
  // Under Wine a process started from the Unix side has no parent (0).
  EXPECT_NE(*parent, GetCurrentProcessId());
}

TEST(ServiceWin, ThisProcessIsNotAService) {
  const auto r = os::IsService();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(*r);
}

TEST(ServiceWin, DispatcherOutsideAService) {
  if (RunningUnderWine()) {
    // Wine's StartServiceCtrlDispatcherW connects to the control pipe of the
    // service that its manager started last, whichever that is, and may wait
    // for it; the dispatcher runs under Wine in the service tests instead.
    GTEST_SKIP() << "only meaningful outside Wine";
  }
  bool called = false;
  const auto result = os::RunServiceDispatcher(
      "tolvane-runas", [&](const std::vector<std::string>&, os::ControlStream&, os::StatusStream&) {
        called = true;
        return os::ServiceExit{};
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(called);
  EXPECT_EQ(result.error().Code(), static_cast<util::SystemCode>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT))
      << result.error().Message();
}

}  // namespace
