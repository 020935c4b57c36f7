/*
 * Turns console control events into notifications that a thread can wait for. The system runs
 * OnConsoleEvent on a thread of its own; it records the kind in g_pending and signals g_event, and
 * WaitNotification takes both. Subscribe creates the event, so it has to come before the wait.
 */
#include <windows.h>

#include <atomic>

#include "os/notify.h"

namespace os {
namespace {

std::atomic<bool> g_interrupt{false};
std::atomic<bool> g_terminate{false};
std::atomic<int> g_pending{-1};
HANDLE g_event = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  Notification kind;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (!g_interrupt) return FALSE;
      kind = Notification::Interrupt;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (!g_terminate) return FALSE;
      kind = Notification::Terminate;
      break;
    default:
      return FALSE;
  }
  int expected = -1;
  // Only the move from -1 signals: a second Ctrl+C before WaitNotification takes the first is
  // handled, but neither stored nor signalled.
  if (g_pending.compare_exchange_strong(expected, static_cast<int>(kind))) SetEvent(g_event);
  return TRUE;
}

}  // namespace

util::Result<void> Subscribe(Notification kind) {
  if (g_event == nullptr) {
    g_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (g_event == nullptr) return util::Fail(util::Error::FromLastSystemError());
    if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) return util::Fail(util::Error::FromLastSystemError());
  }
  (kind == Notification::Interrupt ? g_interrupt : g_terminate) = true;
  return {};
}

Notification WaitNotification() {
  WaitForSingleObject(g_event, INFINITE);
  return static_cast<Notification>(g_pending.exchange(-1));
}

}  // namespace os
