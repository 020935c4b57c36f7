// A service for the tests that run under Wine's service control manager: the
// real dispatcher, execute and LoggerHandler, without the is-service check
// (Wine runs services in a session other than 0). Every event that the
// service reports is also written, as "<type>|<text>" lines, to a file that
// the test reads.
//
//   runas_test_service.exe held <name> <events-file>
//       The server start waits until the event "<name>-go" is set (at most
//       60 s); closing the server sets "<name>-closed".
//   runas_test_service.exe socket <system-drive> <events-file>
//       The product's socket server below <system-drive>.
//   runas_test_service.exe daemon
//       What the installer tests install in the product's place: the
//       service as the installed copy runs it (one word, `daemon`), with the
//       real event source ServiceName and a server that starts at once and
//       serves nothing (the product's cannot listen under Wine).
// Before the dispatcher runs, the line "4|0|0|parent <image>|session <n>"
// tells what the is-service check sees of the parent process.
#include <windows.h>

#include <mutex>
#include <string>

#include "common/directories.h"
#include "os/process.h"
#include "os/win32/processlist_win.h"
#include "os/win32/wide_win.h"
#include "server/service_mode.h"
#include "util/startup.h"

namespace {

// The real event source, with a copy of each event in a file.
class TeeSource : public os::EventSource {
 public:
  TeeSource(std::shared_ptr<os::EventSource> real, std::wstring file) : real_(std::move(real)), file_(std::move(file)) {}

  util::Result<void> Report(os::EventType type, std::uint16_t category, std::uint32_t eventId,
                            std::string_view text) override {
    auto reported = real_->Report(type, category, eventId, text);
    std::string line = std::to_string(static_cast<int>(type)) + "|" + std::to_string(category) + "|" +
                       std::to_string(eventId) + "|" + std::string(text) + "\n";
    std::lock_guard lock(mutex_);
    HANDLE h = CreateFileW(file_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      CloseHandle(h);
    }
    return reported;
  }
  util::Result<void> Close() override { return real_->Close(); }

 private:
  std::shared_ptr<os::EventSource> real_;
  std::wstring file_;
  std::mutex mutex_;
};

// Reports nowhere.
class NoSource : public os::EventSource {
 public:
  util::Result<void> Report(os::EventType, std::uint16_t, std::uint32_t, std::string_view) override { return {}; }
  util::Result<void> Close() override { return {}; }
};

HANDLE NamedEvent(const std::string& name) {
  return CreateEventW(nullptr, TRUE, FALSE, os::win32::ToWide(name)->c_str());
}

}  // namespace

int main(int argc, char** argv) {
  util::InitExecutablePath(os::ExecutableFile());
  util::InitCommandLine(os::CommandLineWords(argc, argv));
  const auto& words = util::CommandLine();
  if (words.size() == 2 && words[1] == "daemon") {
    server::ServiceMode service;
    service.isService = [] { return util::Result<bool>(true); };
    service.body = [](const std::vector<std::string>&, os::ControlStream& requests, os::StatusStream& statuses) {
      return server::execute(requests, statuses, []() -> util::Result<server::RunningServer> {
        return server::RunningServer([]() -> util::Result<void> { return {}; });
      });
    };
    return server::runDaemon(service) ? 0 : 128;
  }
  if (words.size() != 4) return 2;
  const std::string mode = words[1];
  const std::wstring events = *os::win32::ToWide(words[3]);

  server::StartServer start;
  if (mode == "held") {
    HANDLE go = NamedEvent(words[2] + "-go");
    HANDLE closed = NamedEvent(words[2] + "-closed");
    start = [go, closed]() -> util::Result<server::RunningServer> {
      if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return util::Fail("never released");
      return server::RunningServer([closed]() -> util::Result<void> {
        SetEvent(closed);
        return {};
      });
    };
  } else if (mode == "socket") {
    // Below the test's folder: the product's service takes the system
    // drive's root, whatever its environment says.
    common::UseDirectories(common::DirectoriesAt(os::NativePathDefaults(), words[2]));
    start = server::SocketServer();
  } else {
    return 2;
  }

  // What the is-service check sees of this process's parent.
  {
    std::string parent = "not found";
    auto pid = os::win32::ParentProcessId();
    auto list = os::win32::ProcessList();
    if (!pid || !list) {
      parent = "error";
    } else {
      for (const os::ProcessEntry& p : *list) {
        if (p.pid == *pid) parent = p.imageName + "|session " + std::to_string(p.sessionId);
      }
    }
    (void)TeeSource(std::make_shared<NoSource>(), events).Report(os::EventType::Information, 0, 0, "parent " + parent);
  }

  server::ServiceMode service;
  service.isService = [] { return util::Result<bool>(true); };
  service.openEventSource = [events](std::string_view name) -> util::Result<std::shared_ptr<os::EventSource>> {
    std::shared_ptr<os::EventSource> real = TRY(os::OpenEventSource(name));
    return std::make_shared<TeeSource>(std::move(real), events);
  };
  service.body = [start](const std::vector<std::string>&, os::ControlStream& requests, os::StatusStream& statuses) {
    return server::execute(requests, statuses, start);
  };
  const util::Result<void> result = server::runDaemon(service);
  if (!result) {
    // For the test's diagnostics: the service has no console.
    (void)TeeSource(std::make_shared<NoSource>(), events).Report(os::EventType::Error, 0, 0, "daemon: " + result.error().Message());
    return 128;
  }
  return 0;
}
