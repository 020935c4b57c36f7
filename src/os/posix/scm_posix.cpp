#include "os/posix/scm_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "os/posix/subprocess_posix.h"
#include "os/stream.h"
#include "os/service.h"

namespace os::posix {
namespace {

// Text of whitespace alone gives "". Otherwise both searches succeed: "active\n" has first 0 and
// last 5, so 6 characters are kept.
std::string Trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Runs `systemctl` with `args`, standard input from /dev/null, and gives its
// standard output. A start failure or a non-zero status is an error:
// "systemctl ARGS: exit status N: <its standard error>".
util::Result<std::string> RunSystemctl(const std::string& systemctl, const std::vector<std::string>& args) {
  std::string shown = "systemctl";
  for (const std::string& arg : args) shown += " " + arg;

  auto [outRead, outWrite] = TRY_CTX(shown, CreatePipe());
  auto [errRead, errWrite] = TRY_CTX(shown, CreatePipe());

  const HelperStart start{
      .path = systemctl, .args = args, .inputFromNull = true, .output = outWrite.get(), .errors = errWrite.get()};
  const pid_t pid = TRY_CTX("run " + systemctl, StartHelper(start));
  // The parent's write ends must go before the loop: a pipe reports its end only when the last
  // writer is closed, so a copy kept here would make the loop wait forever.
  outWrite.reset();
  errWrite.reset();

  // Both streams are read together, so neither can fill up and block it.
  std::string output;
  std::string errors;
  std::array<pollfd, 2> polled{pollfd{outRead.get(), POLLIN, 0}, pollfd{errRead.get(), POLLIN, 0}};
  std::array<std::string*, 2> into{&output, &errors};
  int open = 2;
  while (open > 0) {
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      // Any event leads to a read, not just POLLIN: a child that closes its end may raise POLLHUP
      // alone, and the read then gives the 0 that ends the stream.
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(polled[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips a negative descriptor, so the finished stream stays in its slot and into[i]
        // still matches. The owning handle closes the real descriptor.
        polled[i].fd = -1;
        --open;
      }
    }
  }

  // Also reaps the child. A systemctl killed by a signal is an error too: SIGKILL (9) arrives as
  // 137.
  const std::uint32_t code = TRY_CTX(shown, WaitForExit(P_PID, static_cast<id_t>(pid)));
  if (code != 0) {
    std::string message = shown + ": exit status " + std::to_string(code);
    if (const std::string text = Trim(errors); !text.empty()) message += ": " + text;
    return util::Fail(message);
  }
  return output;
}

class SystemdService : public Service {
 public:
  SystemdService(std::string systemctl, std::string unit, std::string unitPath)
      : systemctl_(std::move(systemctl)), unit_(std::move(unit)), unitPath_(std::move(unitPath)) {}

  util::Result<void> SetDescription(std::string_view) override { return {}; }

  // With --no-block systemctl returns once the job is queued, so success does not mean that the
  // service runs; QueryState tells how far it got. Stop works the same way.
  util::Result<void> Start() override {
    TRY(RunSystemctl(systemctl_, {"start", "--no-block", unit_}));
    return {};
  }

  util::Result<std::uint32_t> QueryState() override {
    // --value prints the bare state without "ActiveState=", and Trim takes off the line end, so
    // that the text can be compared whole.
    const std::string state = Trim(TRY(RunSystemctl(systemctl_, {"show", "--property=ActiveState", "--value", unit_})));
    const std::uint32_t value = StateOfActiveState(state);
    // 0 is the answer for a text with no matching state, so it must not reach the caller as a
    // state.
    if (value == 0) return util::Fail("service " + unit_ + ": unknown state \"" + state + "\"");
    return value;
  }

  util::Result<void> Stop() override {
    TRY(RunSystemctl(systemctl_, {"stop", "--no-block", unit_}));
    return {};
  }

  void AwaitProcessEnd(std::chrono::milliseconds) override {}

  // Disabling comes first because systemctl reads the unit file's install section to find the
  // links to remove. A file that is gone already is no error, and the reload makes systemd drop
  // the definition it had loaded.
  util::Result<void> Delete() override {
    TRY(RunSystemctl(systemctl_, {"disable", unit_}));
    if (::unlink(unitPath_.c_str()) != 0 && errno != ENOENT) {
      return util::Fail(util::Error::FromSyscall("remove " + unitPath_, errno));
    }
    TRY(RunSystemctl(systemctl_, {"daemon-reload"}));
    return {};
  }

  util::Result<void> Close() override { return {}; }

 private:
  std::string systemctl_;
  std::string unit_;
  std::string unitPath_;
};

class SystemdServiceManager : public ServiceManager {
 public:
  SystemdServiceManager(std::string systemctl, std::string unitDirectory)
      : systemctl_(std::move(systemctl)), unitDirectory_(std::move(unitDirectory)) {}

  // Looks only for the directory entry and does not ask systemd. lstat does not follow a link, so
  // a dangling one still counts as an existing service.
  util::Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    const std::string unit = TRY(UnitName(name));
    const std::string path = UnitPath(unit);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      return util::Fail(util::Error::FromSyscall("open service " + std::string(name) + ": " + path, errno));
    }
    return std::make_unique<SystemdService>(systemctl_, unit, path);
  }

  util::Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) override {
    const std::string unit = TRY(UnitName(config.name));
    const std::string path = UnitPath(unit);
    const std::string text = SystemdUnit(config);
    // A new file only: an existing unit (or a link in its place) is refused.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return util::Fail(util::Error::FromSyscall("create " + path, errno));
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        return util::Fail(util::Error::FromSyscall("write " + path, e));
      }
      done += static_cast<std::size_t>(n);
    }
    // Readable by everyone whatever the umask, as systemd's own units are.
    const int chmodError = ::fchmod(fd, 0644) == 0 ? 0 : errno;
    if (::close(fd) != 0 && chmodError == 0) return util::Fail(util::Error::FromSyscall("write " + path, errno));
    if (chmodError != 0) return util::Fail(util::Error::FromSyscall("chmod " + path, chmodError));
    // A unit that systemd could not take is not left behind.
    if (util::Result<std::string> reloaded = RunSystemctl(systemctl_, {"daemon-reload"}); !reloaded) {
      (void)::unlink(path.c_str());
      return util::Fail(std::move(reloaded).error());
    }
    if (util::Result<std::string> enabled = RunSystemctl(systemctl_, {"enable", unit}); !enabled) {
      (void)::unlink(path.c_str());
      (void)RunSystemctl(systemctl_, {"daemon-reload"});
      return util::Fail(std::move(enabled).error());
    }
    return std::make_unique<SystemdService>(systemctl_, unit, path);
  }

  util::Result<void> Close() override { return {}; }

 private:
  // "<name>.service"; a name that could not be one file name is refused.
  static util::Result<std::string> UnitName(std::string_view name) {
    // The view is given its length, 2, since a plain literal would end at the NUL and leave only
    // '/' refused. "web" gives "web.service".
    if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
      return util::Fail("invalid service name \"" + std::string(name) + "\"");
    }
    return std::string(name) + ".service";
  }

  std::string UnitPath(const std::string& unit) const {
    if (!unitDirectory_.empty() && unitDirectory_.back() == '/') return unitDirectory_ + unit;
    return unitDirectory_ + "/" + unit;
  }

  std::string systemctl_;
  std::string unitDirectory_;
};

}  // namespace

util::Result<void> CheckSystemd(const std::string& runDirectory, const std::string& systemctl,
                                const std::string& unitDirectory) {
  constexpr std::string_view unchanged = "; nothing was changed";
  struct stat st{};
  if (::stat(runDirectory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return util::Fail("install needs systemd as the system's service manager (PID 1), and this system was not started "
                      "with it (no " + runDirectory + ")" + std::string(unchanged));
  }
  if (::access(systemctl.c_str(), X_OK) != 0) {
    return util::Fail("install needs " + util::Error::FromSyscall(systemctl, errno).Message() + std::string(unchanged));
  }
  if (::stat(unitDirectory.c_str(), &st) != 0) {
    return util::Fail("install needs the unit directory " + util::Error::FromSyscall(unitDirectory, errno).Message() +
                      std::string(unchanged));
  }
  if (!S_ISDIR(st.st_mode)) {
    return util::Fail("install needs the unit directory " + unitDirectory + ", which is not a directory" +
                      std::string(unchanged));
  }
  return {};
}

std::string UnitDirectory() {
  const char* directory = std::getenv("TOLVANE_UNIT_DIRECTORY");
  return directory != nullptr && directory[0] != '\0' ? directory : kDefaultUnitDirectory;
}

std::unique_ptr<ServiceManager> SystemdManager(std::string systemctl, std::string unitDirectory) {
  return std::make_unique<SystemdServiceManager>(std::move(systemctl), std::move(unitDirectory));
}

}  // namespace os::posix

namespace os {

util::Result<void> CheckServiceManager() {
  return posix::CheckSystemd(posix::kSystemdRunDirectory, posix::kSystemctl, posix::UnitDirectory());
}

util::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  return posix::SystemdManager(posix::kSystemctl, posix::UnitDirectory());
}

util::Result<void> RegisterEventLogSource(std::string_view) { return {}; }

util::Result<void> RemoveEventLogSource(std::string_view) { return {}; }

}  // namespace os
