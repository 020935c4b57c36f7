#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include "os/env.h"
#include "os/service.h"
#include "util/handover.h"
#include "util/scope.h"

namespace os {
namespace {

// The write end of the dispatcher's wake-up pipe while it runs: SIGTERM
// writes 't' (a stop request), the end of the body writes 'd'.
std::atomic<int> g_wake{-1};

void OnTerminate(int) {
  const int saved = errno;
  const int fd = g_wake.load();
  if (fd >= 0) {
    const char c = 't';
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

struct NotifyAddress {
  sockaddr_un addr{};
  socklen_t size = 0;
};

// NOTIFY_SOCKET: a path ("/run/systemd/notify") or an abstract name
// ("@name").
util::Result<NotifyAddress> ParseNotifySocket(const std::string& value) {
  NotifyAddress a;
  a.addr.sun_family = AF_UNIX;
  if (value.size() < 2 || (value[0] != '/' && value[0] != '@')) {
    return util::Fail("NOTIFY_SOCKET " + value + ": not a path or an abstract socket name");
  }
  if (value.size() >= sizeof a.addr.sun_path) return util::Fail("NOTIFY_SOCKET " + value + ": name too long");
  if (value.find('\0') != std::string::npos) return util::Fail("NOTIFY_SOCKET: name holds a NUL character");
  std::memcpy(a.addr.sun_path, value.data(), value.size());
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size());
  if (value[0] == '@') {
    a.addr.sun_path[0] = '\0';
  } else {
    a.size += 1;  // the path's terminating NUL
  }
  return a;
}


}  // namespace

util::Result<bool> IsService() {
  ServiceManagerFacts facts;
  facts.parentPid = static_cast<long>(::getppid());
  facts.invocationId = Getenv("INVOCATION_ID");
  facts.notifySocket = Getenv("NOTIFY_SOCKET");
  facts.managerPid = Getenv("MANAGERPID");
  return StartedByServiceManager(facts);
}

util::Result<void> RunServiceDispatcher(std::string_view, ServiceBody body) {
  const std::optional<std::string> value = Getenv("NOTIFY_SOCKET");
  if (!value || value->empty()) return util::Fail("NOTIFY_SOCKET is not set");
  const NotifyAddress address = TRY(ParseNotifySocket(*value));

  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return util::Fail(util::Error::FromSyscall("notify socket", errno));
  auto closeSocket = util::scope_exit([sock] { ::close(sock); });
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&address.addr), address.size) != 0) {
    return util::Fail(util::Error::FromSyscall("connect to NOTIFY_SOCKET " + *value, errno));
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return util::Fail(util::Error::FromLastSystemError());
  auto closePipe = util::scope_exit([wake] {
    ::close(wake[0]);
    ::close(wake[1]);
  });
  int expected = -1;
  if (!g_wake.compare_exchange_strong(expected, wake[1])) {
    return util::Fail("the service dispatcher is running already");
  }
  auto clearWake = util::scope_exit([] { g_wake = -1; });

  struct sigaction previous{};
  struct sigaction sa{};
  sa.sa_handler = OnTerminate;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &sa, &previous) != 0) return util::Fail(util::Error::FromLastSystemError());
  // A SIGTERM after the dispatcher has returned ends the process again.
  auto restore = util::scope_exit([&previous] { ::sigaction(SIGTERM, &previous, nullptr); });

  // A failed send leaves the manager with the previous status; there is
  // nobody to tell, so it is ignored.
  StatusReports statuses([sock](const StatusRecord& r) {
    const std::string message = NotifyMessage(r);
    (void)::send(sock, message.data(), message.size(), MSG_NOSIGNAL);
  });
  util::HandOver<ServiceControl> controls;
  HandOverControls requests(controls);
  ServiceExit exit;
  std::thread worker([&] {
    exit = body({}, requests, statuses);
    controls.Close();
    const char c = 'd';
    (void)!::write(wake[1], &c, 1);
  });

  while (true) {
    char c = 0;
    const ssize_t n = ::read(wake[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || c == 'd') break;
    // Waits until the body takes the request, or has returned.
    (void)controls.Send(ServiceControl{kControlStop, 0, nullptr});
  }
  controls.Close();  // the body sees the end of the requests, should the pipe ever fail
  worker.join();
  statuses.Finish(exit);
  return {};
}

}  // namespace os
