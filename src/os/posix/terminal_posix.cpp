#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "os/terminal.h"

namespace os {

namespace {

// The signals HandleTerminalSignals takes.
sigset_t terminalSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int s : {SIGWINCH, SIGTSTP, SIGCONT, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) ::sigaddset(&set, s);
  return set;
}

}  // namespace

bool TerminalSessionsAvailable() { return true; }

util::Result<PseudoTerminal> OpenPseudoTerminal(NativeHandle modesOf, ConsoleSize size) {
  OwnedHandle controller(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!controller.valid()) return util::Fail(util::Error::FromLastSystemError());
  if (::grantpt(controller.get()) != 0 || ::unlockpt(controller.get()) != 0) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  char name[128];
  if (const int e = ::ptsname_r(controller.get(), name, sizeof name); e != 0) {
    return util::Fail(util::Error::FromSystem(static_cast<util::SystemCode>(e)));
  }
  OwnedHandle terminal(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.valid()) return util::Fail(util::Error::FromLastSystemError());
  termios modes{};
  if (modesOf >= 0 && ::tcgetattr(modesOf, &modes) == 0) (void)::tcsetattr(terminal.get(), TCSANOW, &modes);
  TRY(SetTerminalSize(controller.get(), size));
  return PseudoTerminal{std::move(controller), std::move(terminal)};
}

util::Result<void> SetTerminalSize(NativeHandle controller, ConsoleSize size) {
  winsize w{};
  w.ws_col = size.columns;
  w.ws_row = size.rows;
  if (::ioctl(controller, TIOCSWINSZ, &w) != 0) return util::Fail(util::Error::FromLastSystemError());
  return {};
}

// A terminal that is not this process's controlling terminal has no
// foreground for it: reading it never stops the process.
bool InForeground(NativeHandle tty) {
  if (tty < 0) return false;
  const pid_t group = ::tcgetpgrp(tty);
  return group < 0 ? errno == ENOTTY : group == ::getpgrp();
}

util::Result<std::string> TakeTypedAhead(NativeHandle tty) {
  termios modes{};
  if (::tcgetattr(tty, &modes) != 0) return util::Fail(util::Error::FromLastSystemError());
  std::string typed;
  if ((modes.c_lflag & ICANON) == 0) return typed;
  char buf[4096];
  while (TRY(WaitReadable(tty, std::chrono::milliseconds(0)))) {
    const std::size_t n = TRY(ReadHandle(tty, buf, sizeof buf));
    if (n == 0) {
      typed.push_back(static_cast<char>(modes.c_cc[VEOF]));
    } else {
      typed.append(buf, n);
    }
    if (typed.size() > (std::size_t{1} << 16)) break;
  }
  return typed;
}

util::Result<TerminalModes> EnterRawMode(NativeHandle tty) {
  auto saved = std::make_shared<termios>();
  if (::tcgetattr(tty, saved.get()) != 0) return util::Fail(util::Error::FromLastSystemError());
  termios raw = *saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(tty, TCSADRAIN, &raw) != 0) return util::Fail(util::Error::FromLastSystemError());
  return TerminalModes{std::move(saved)};
}

void RestoreTerminalModes(NativeHandle tty, const TerminalModes& modes) {
  if (!modes.saved) return;
  (void)::tcsetattr(tty, TCSADRAIN, static_cast<const termios*>(modes.saved.get()));
}

util::Result<bool> WaitReadable(NativeHandle h, std::chrono::milliseconds timeout) {
  pollfd p{h, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0) {
    if (errno != EINTR) return util::Fail(util::Error::FromLastSystemError());
  }
  return n > 0;
}

util::Result<void> HandleTerminalSignals(std::function<void(TerminalEvent)> handler) {
  const sigset_t set = terminalSignals();
  if (const int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) {
    return util::Fail(util::Error::FromSystem(static_cast<util::SystemCode>(e)));
  }
  ::signal(SIGTTIN, SIG_IGN);
  try {
    std::thread([set, handler = std::move(handler)] {
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        switch (sig) {
          case SIGWINCH: handler(TerminalEvent::Resized); break;
          case SIGCONT: handler(TerminalEvent::Continued); break;
          case SIGTSTP: {
            handler(TerminalEvent::Suspended);
            // Stopped by the same signal, so that the caller's shell shows
            // it as Ctrl+Z: delivered to this thread before raise returns.
            sigset_t stop;
            ::sigemptyset(&stop);
            ::sigaddset(&stop, SIGTSTP);
            ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
            ::raise(SIGTSTP);
            ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
            break;
          }
          default: {
            handler(TerminalEvent::Ending);
            ::signal(sig, SIG_DFL);
            sigset_t end;
            ::sigemptyset(&end);
            ::sigaddset(&end, sig);
            ::pthread_sigmask(SIG_UNBLOCK, &end, nullptr);
            ::raise(sig);
            ::_exit(128 + sig);  // the signal was caught after all
          }
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    return util::Fail(util::Error::FromSystem(static_cast<util::SystemCode>(e.code().value())));
  }
  return {};
}

bool TypedSuspendForLeader(NativeHandle controller, const char* typed, std::size_t size) {
  termios modes{};
  if (::tcgetattr(controller, &modes) != 0 || (modes.c_lflag & ISIG) == 0) return false;
  const cc_t suspend = modes.c_cc[VSUSP];
  if (suspend == _POSIX_VDISABLE || std::memchr(typed, suspend, size) == nullptr) return false;
  pid_t session = 0;
  const pid_t group = ::tcgetpgrp(controller);
  return group > 0 && ::ioctl(controller, TIOCGSID, &session) == 0 && session == group;
}

void SuspendSelf() { (void)::kill(::getpid(), SIGTSTP); }

util::Result<std::pair<OwnedHandle, OwnedHandle>> CreateJobControlPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  return std::make_pair(OwnedHandle(fds[0]), OwnedHandle(fds[1]));
}

util::Result<void> SendJobControl(NativeHandle h, char message) {
  while (::send(h, &message, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return util::Fail(util::Error::FromLastSystemError());
  }
  return {};
}

util::Result<std::optional<char>> ReceiveJobControl(NativeHandle h, std::chrono::milliseconds timeout) {
  if (!TRY(WaitReadable(h, timeout))) return std::optional<char>();
  char message = 0;
  ssize_t n;
  while ((n = ::recv(h, &message, 1, MSG_DONTWAIT)) < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<char>();
    if (errno != EINTR) return util::Fail(util::Error::FromLastSystemError());
  }
  return std::optional<char>(n == 0 ? '\0' : message);
}

}  // namespace os
