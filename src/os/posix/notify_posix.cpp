/*
 * Turns SIGINT, SIGTERM and SIGHUP into values a thread can wait for: the handler writes one byte
 * to a pipe and WaitNotification blocks reading it. Subscribe makes the pipe before it installs a
 * handler, so it has to come before the wait. While one notification is pending, further signals
 * add no byte.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "os/notify.h"

namespace os {
namespace {

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_pending{false};

void OnSignal(int sig) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  if (!g_pending.exchange(true)) {
    const char kind = (sig == SIGINT) ? 'i' : 't';
    (void)!::write(g_pipe[1], &kind, 1);
  }
  errno = saved;
}

util::Result<void> OpenPipe() {
  static std::once_flag once;
  static int error = 0;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) error = errno;
  });
  if (error != 0) return util::Fail(util::Error::FromSystem(error));
  return {};
}

util::Result<void> Handle(int sig) {
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(sig, &sa, nullptr) != 0) return util::Fail(util::Error::FromLastSystemError());
  return {};
}

}  // namespace

util::Result<void> Subscribe(Notification kind) {
  TRY(OpenPipe());
  if (kind == Notification::Interrupt) return Handle(SIGINT);
  TRY(Handle(SIGTERM));
  return Handle(SIGHUP);
}

Notification WaitNotification() {
  char kind = 0;
  while (::read(g_pipe[0], &kind, 1) != 1) {
  }
  g_pending = false;
  return kind == 'i' ? Notification::Interrupt : Notification::Terminate;
}

}  // namespace os
