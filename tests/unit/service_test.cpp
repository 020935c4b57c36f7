// Service mode without a service manager: execute driven through in-memory
// streams, what the manager receives of it, and the daemon command's steps
// with replaced pieces.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/directories.h"
#include "server/logger.h"
#include "server/service_mode.h"
#include "support/env.h"
#include "support/tempdir.h"
#include "util/log.h"

namespace {

namespace log = util::log;
using namespace std::chrono_literals;

// Everything that happens, in one order: statuses sent, log records, the
// server's start and close.
using Journal = std::vector<std::string>;

// Renders a status as one line of text so that it can stand in the journal between log lines and
// be compared as a string. A state outside the three named ones comes out as its number, so an
// unexpected one shows up in the failed comparison.
std::string StatusName(const os::ServiceStatus& s) {
  std::string name = s.state == os::kServiceStartPending ? "start pending"
                     : s.state == os::kServiceRunning    ? "running"
                     : s.state == os::kServiceStopped    ? "stopped"
                                                         : "state " + std::to_string(s.state);
  return "status " + name + " accepts " + std::to_string(s.acceptedControls) + " checkpoint " +
         std::to_string(s.checkpoint) + " wait " + std::to_string(s.waitHint);
}

// Keeps a reference, so the journal has to outlive the default logger that holds this handler.
class JournalHandler : public log::Handler {
 public:
  explicit JournalHandler(Journal& journal) : journal_(journal) {}
  // Accepting all levels means that a stray debug record would land in the journal too and break
  // the exact comparisons.
  bool Enabled(log::Level) const override { return true; }
  util::Result<void> Handle(const log::Record& r) override {
    std::string line = "log " + log::LevelName(r.level) + " " + r.message;
    // Each attribute brings its own leading space. That is why kInterrogated has two spaces before
    // cmd=4: one ends the message, the other comes from here.
    for (const auto& a : r.attrs) line += " " + a.key + "=" + log::FormatValue(a.value);
    journal_.push_back(line);
    return {};
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<log::Attr>) override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string) override { return nullptr; }

 private:
  Journal& journal_;
};

// The process-wide logger and plain-text log, replaced for one test and
// restored afterwards.
class LoggerSwap {
 public:
  // The member is set before the body runs, so saved_ holds the previous default logger and not
  // the one installed here.
  explicit LoggerSwap(std::shared_ptr<log::Handler> handler) : saved_(log::Default()) {
    log::SetDefault(log::Logger(std::move(handler)));
  }
  ~LoggerSwap() {
    // The constructor saves no plain output, so null is what remains after each test. The service
    // case of Daemon.Steps prints into its event source, and this detaches it again.
    log::SetPlainOutput(nullptr);
    log::SetDefault(saved_);
  }

 private:
  log::Logger saved_;
};

class ScriptedControls : public os::ControlStream {
 public:
  explicit ScriptedControls(std::vector<std::uint32_t> codes) : codes_(codes.begin(), codes.end()) {}
  // Hands out the codes in order without ever blocking. {4, 1} gives 4, then 1, then nullopt on
  // every further call, which stands for the end of the requests.
  std::optional<os::ServiceControl> Receive() override {
    if (codes_.empty()) return std::nullopt;
    const std::uint32_t code = codes_.front();
    codes_.pop_front();
    return os::ServiceControl{code, 0, nullptr};
  }

 private:
  std::deque<std::uint32_t> codes_;
};

class JournalStatuses : public os::StatusStream {
 public:
  explicit JournalStatuses(Journal& journal) : journal_(journal) {}
  // Statuses go into the same journal as log lines and server events, so the tests can check their
  // order relative to each other.
  void Send(const os::ServiceStatus& s) override { journal_.push_back(StatusName(s)); }

 private:
  Journal& journal_;
};

// Both closures refer to the caller's journal, the inner one until the server has been closed.
// Closing fails on purpose: the expected journals have no line for that error and the exit stays
// {true, 0}, so a close error may neither be logged nor change the outcome.
server::StartServer FakeServer(Journal& journal) {
  return [&journal]() -> util::Result<server::RunningServer> {
    journal.push_back("server started");
    return server::RunningServer([&journal]() -> util::Result<void> {
      journal.push_back("server closed");
      return util::Fail("close failed, ignored");
    });
  };
}

// The expected lines are spelled exactly as StatusName and JournalHandler build them, so a change
// of format there has to be made here as well.
const std::string kStarting = "status start pending accepts 0 checkpoint 1 wait 30000";
const std::string kRunning = "status running accepts 5 checkpoint 0 wait 0";
const std::string kStopped = "status stopped accepts 0 checkpoint 0 wait 0";
const std::string kStarted = "log INFO tolvane-runas started";
const std::string kInterrogated = "log WARN Unexpected command received:  cmd=4";

// Comparing the whole journal fixes the order: the running status follows the server's start and
// its log record, and the stopped status follows the close. An extra line fails a case just as a
// missing one does.
TEST(Execute, RequestsAndStatuses) {
  const struct {
    const char* name;
    // Codes in the order of delivery. 1, 5 and the end of the list finish the run, while the other
    // codes here leave a warning and the loop goes on. 0xFFFFFFFF has to be logged as 4294967295,
    // which a signed conversion on the way would turn into -1.
    std::vector<std::uint32_t> requests;
    Journal want;
  } cases[] = {
      {"stop", {1}, {kStarting, "server started", kStarted, kRunning, "server closed", kStopped}},
      {"shutdown", {5}, {kStarting, "server started", kStarted, kRunning, "server closed", kStopped}},
      {"end of the requests", {}, {kStarting, "server started", kStarted, kRunning, "server closed", kStopped}},
      {"interrogate, then stop",
       {4, 1},
       {kStarting, "server started", kStarted, kRunning, kInterrogated, "server closed", kStopped}},
      {"unknown codes, then shutdown",
       {2, 3, 4, 0, 0xFFFFFFFF, 5},
       {kStarting, "server started", kStarted, kRunning, "log WARN Unexpected command received:  cmd=2",
        "log WARN Unexpected command received:  cmd=3", kInterrogated,
        "log WARN Unexpected command received:  cmd=0", "log WARN Unexpected command received:  cmd=4294967295",
        "server closed", kStopped}},
      {"requests after a stop are left alone",
       {1, 4, 5},
       {kStarting, "server started", kStarted, kRunning, "server closed", kStopped}},
  };
  for (const auto& c : cases) {
    // Declared before the swap, so it is destroyed after it: the old logger is back before the
    // journal goes away.
    Journal journal;
    LoggerSwap swap(std::make_shared<JournalHandler>(journal));
    ScriptedControls requests(c.requests);
    JournalStatuses statuses(journal);
    const os::ServiceExit exit = server::execute(requests, statuses, FakeServer(journal));
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro's arguments at the comma.
    EXPECT_EQ(exit, (os::ServiceExit{true, 0})) << c.name;
    EXPECT_EQ(journal, c.want) << c.name;
  }
}

// After a failed start the status goes from start pending straight to stopped, never through
// running, and the waiting stop request changes nothing. The exit carries 1 where a clean run
// carries 0.
TEST(Execute, ServerThatCannotStart) {
  Journal journal;
  LoggerSwap swap(std::make_shared<JournalHandler>(journal));
  ScriptedControls requests({1});
  JournalStatuses statuses(journal);
  const server::StartServer failing = []() -> util::Result<server::RunningServer> {
    return util::Fail(util::Error::Wrap("listen unix /x", util::Error::New("denied")));
  };
  const os::ServiceExit exit = server::execute(requests, statuses, failing);
  EXPECT_EQ(exit, (os::ServiceExit{true, 1}));
  EXPECT_EQ(journal, (Journal{kStarting, "log ERROR Unable to listen runas.socket !BADKEY=listen unix /x: denied",
                              kStopped}));
}

// What the service manager receives of a whole run: each status as sent,
// and the stopped status once, with the exit codes.
TEST(Execute, WhatTheServiceManagerReceives) {
  // The two numbers after each status are the exit codes. For a clean stop execute returns {true,
  // 0}, and the stopped record still holds 0 and 0.
  const std::vector<os::StatusRecord> stopped = {
      {{os::kServiceStartPending, 0, 1, 30000}, 0, 0},
      {{os::kServiceRunning, 5, 0, 0}, 0, 0},
      {{os::kServiceStopped, 0, 0, 0}, 0, 0},
  };
  // A failed start returns {true, 1}, and the stopped record then holds 1066 and 1. No running
  // record comes in between.
  const std::vector<os::StatusRecord> failed = {
      {{os::kServiceStartPending, 0, 1, 30000}, 0, 0},
      {{os::kServiceStopped, 0, 0, 0}, 1066, 1},
  };
  for (bool startFails : {false, true}) {
    Journal journal;
    LoggerSwap swap(std::make_shared<JournalHandler>(journal));
    std::vector<os::StatusRecord> records;
    // Takes the place of JournalStatuses as the stream given to execute, and copies out what would
    // go to the service manager.
    os::StatusReports reports([&](const os::StatusRecord& r) { records.push_back(r); });
    ScriptedControls requests({4, 1});
    const server::StartServer start = startFails ? server::StartServer([]() -> util::Result<server::RunningServer> {
      return util::Fail("no socket");
    })
                                                  : FakeServer(journal);
    // execute sends the stopped status itself, before its return value with the exit codes exists.
    // The records must still hold one stopped entry that has the codes, so Finish completes that
    // status and does not add a second one.
    reports.Finish(server::execute(requests, reports, start));
    EXPECT_EQ(records, startFails ? failed : stopped) << startFails;
  }
}

// The product's server start, with a socket directory that cannot be made
// (a file stands where a parent directory should be).
TEST(Execute, SocketDirectoryThatCannotBeCreated) {
  testing_support::TempDir dir;
  const std::string file = (dir.path() / "file").string();
  std::ofstream(file) << "x";
  // The root below a folder of the test (the product's own root is the
  // system drive's on Windows, SystemDrive's on Linux).
  common::UseDirectories(common::DirectoriesAt(os::NativePathDefaults(), (dir.path() / "file" / "below").string()));
  struct Restore {
    ~Restore() { common::InitDirectories(); }
  } restore;
  const auto direct = server::RunAsService{}.ListenAndServe();
  ASSERT_FALSE(direct.has_value());

  Journal journal;
  LoggerSwap swap(std::make_shared<JournalHandler>(journal));
  ScriptedControls requests({});
  JournalStatuses statuses(journal);
  const os::ServiceExit exit = server::execute(requests, statuses, server::SocketServer());
  EXPECT_EQ(exit, (os::ServiceExit{true, 1}));
  EXPECT_EQ(journal, (Journal{kStarting, "log ERROR Unable to listen runas.socket !BADKEY=" + direct.error().Message(),
                              kStopped}));
}

// --- The daemon command's steps.

class RecordingSource : public os::EventSource {
 public:
  // The two unnamed numbers are left out of the recorded line, so these tests say nothing about
  // them.
  util::Result<void> Report(os::EventType type, std::uint16_t, std::uint32_t, std::string_view text) override {
    std::lock_guard lock(mutex);
    events.push_back(std::to_string(static_cast<int>(type)) + " " + std::string(text));
    return {};
  }
  util::Result<void> Close() override { return {}; }
  std::mutex mutex;
  std::vector<std::string> events;
};

// The source is shared so that its events can still be read after runDaemon has let go of its own
// reference.
struct DaemonRun {
  std::vector<std::string> calls;
  std::shared_ptr<RecordingSource> source = std::make_shared<RecordingSource>();
};

// The pieces refer to run, which therefore has to outlive the returned mode. Each one records its
// call before it can fail, so the list of calls shows how far runDaemon came.
server::ServiceMode Mode(DaemonRun& run, util::Result<bool> isService, bool openFails, bool dispatcherFails) {
  server::ServiceMode mode;
  mode.isService = [&run, isService] {
    run.calls.push_back("is service");
    return isService;
  };
  mode.openEventSource = [&run, openFails](std::string_view name) -> util::Result<std::shared_ptr<os::EventSource>> {
    run.calls.push_back("open " + std::string(name));
    if (openFails) return util::Fail(util::Error::New("no such source"));
    return run.source;
  };
  mode.runDispatcher = [&run, dispatcherFails](std::string_view name, os::ServiceBody body) -> util::Result<void> {
    run.calls.push_back("dispatch " + std::string(name));
    if (dispatcherFails) return util::Fail(util::Error::New("no service manager"));
    // What runs under the dispatcher logs through the event source now.
    log::Default().Info("from the service", "n", 1);
    log::Default().Debug("a debug record");
    // Expected to leave no event: the service case logs four times here and lists three events.
    log::Default().Log(2, "between levels");
    // The text ends with a newline, which the expected event no longer has.
    log::Print("http: Accept error: too many files; retrying in 5ms\n");
    ScriptedControls requests({});
    os::StatusReports statuses([](const os::StatusRecord&) {});
    (void)body({}, requests, statuses);
    return {};
  };
  // Stands in for the real service body and leaves both streams alone. Its entry in the calls
  // proves that runDaemon passes this body on to the dispatcher.
  mode.body = [&run](const std::vector<std::string>&, os::ControlStream&, os::StatusStream&) {
    run.calls.push_back("body");
    return os::ServiceExit{true, 0};
  };
  return mode;
}

// Each stage that succeeds adds one call: a failed or negative answer stops after one, a missing
// event source after two, a missing dispatcher after three, and a service reaches all four. A
// question that fails is told apart from the answer no, since only the former has a cause.
TEST(Daemon, Steps) {
  const struct {
    const char* name;
    util::Result<bool> isService;
    bool openFails;
    bool dispatcherFails;
    std::optional<std::string> error;
    std::optional<std::string> cause;
    std::vector<std::string> calls;
    std::vector<std::string> events;
  } cases[] = {
      {"the question fails", util::Fail(util::Error::New("access denied")), false, false,
       "check is service: access denied", "access denied", {"is service"}, {}},
      {"not a service", false, false, false, "not a service", std::nullopt, {"is service"}, {}},
      {"no event source", true, true, false, "open logger: no such source", "no such source",
       {"is service", "open tolvane-runas"}, {}},
      {"no dispatcher", true, false, true, "run service: no service manager", "no service manager",
       {"is service", "open tolvane-runas", "dispatch tolvane-runas"}, {}},
      {"a service", true, false, false, std::nullopt, std::nullopt,
       {"is service", "open tolvane-runas", "dispatch tolvane-runas", "body"},
       {"4 from the service n=1", "4 a debug record", "4 http: Accept error: too many files; retrying in 5ms"}},
  };
  for (const auto& c : cases) {
    Journal before;
    LoggerSwap swap(std::make_shared<JournalHandler>(before));
    DaemonRun run;
    const util::Result<void> result = server::runDaemon(Mode(run, c.isService, c.openFails, c.dispatcherFails));
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().Message(), *c.error) << c.name;
      if (c.cause) {
        ASSERT_NE(result.error().Cause(), nullptr) << c.name;
        EXPECT_EQ(result.error().Cause()->Message(), *c.cause) << c.name;
      }
    } else {
      // gtest evaluates the streamed part only when the check fails, so error() is not touched on
      // a result that holds a value.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().Message();
    }
    EXPECT_EQ(run.calls, c.calls) << c.name;
    EXPECT_EQ(run.source->events, c.events) << c.name;
    // Up to the event source, the default logger stays as it was, and
    // nothing is logged anywhere.
    const bool replaced = std::dynamic_pointer_cast<server::LoggerHandler>(log::Default().GetHandler()) != nullptr;
    // Three calls mean that the event source was opened and the dispatcher reached. The "no event
    // source" case has two and keeps the old logger, while "no dispatcher" has three and keeps the
    // new one although its run failed.
    EXPECT_EQ(replaced, c.calls.size() >= 3) << c.name;
    EXPECT_TRUE(before.empty()) << c.name;
  }
}

}  // namespace
