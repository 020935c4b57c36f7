// The rules behind both platforms' service dispatchers, and the hand-over
// between a dispatcher and the service's body.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "os/service.h"
#include "util/handover.h"

namespace {

using namespace std::chrono_literals;

// A non-zero service-specific code travels in the second value, with 1066
// (ERROR_SERVICE_SPECIFIC_ERROR) in the first: {true, 1} gives 1066 and 1. Zero is plain success
// either way. A plain 1066 keeps 0 as its second value.
TEST(ServiceRules, ExitCodes) {
  const struct {
    os::ServiceExit exit;
    std::uint32_t win32;
    std::uint32_t specific;
  } cases[] = {
      {{true, 0}, 0, 0},         {{false, 0}, 0, 0},        {{true, 1}, 1066, 1},
      {{true, 0xFFFFFFFF}, 1066, 0xFFFFFFFF},               {{false, 5}, 5, 0},
      {{false, 1066}, 1066, 0},
  };
  for (const auto& c : cases) {
    const auto [win32, specific] = os::ServiceExitCodes(c.exit);
    EXPECT_EQ(win32, c.win32) << c.exit.serviceSpecific << " " << c.exit.code;
    EXPECT_EQ(specific, c.specific) << c.exit.serviceSpecific << " " << c.exit.code;
  }
}

// A stopped status is swallowed however often it is sent, because the exit codes are not known
// yet. Finish then emits the single stopped record: {true, 7} becomes state 1 with 1066 and 7.
// Other states pass through at once with both codes 0.
TEST(ServiceRules, StoppedIsReportedOnceWithTheExitCodes) {
  std::vector<os::StatusRecord> records;
  os::StatusReports reports([&](const os::StatusRecord& r) { records.push_back(r); });
  reports.Send({os::kServiceStartPending, 5, 1, 3000});
  reports.Send({os::kServiceStopPending, 0, 2, 1000});
  reports.Send({os::kServiceStopped, 0, 0, 0});
  reports.Send({os::kServiceStopped, 0, 0, 0});
  EXPECT_EQ(records, (std::vector<os::StatusRecord>{{{2, 5, 1, 3000}, 0, 0}, {{3, 0, 2, 1000}, 0, 0}}));
  reports.Finish({true, 7});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2], (os::StatusRecord{{1, 0, 0, 0}, 1066, 7}));
}

// Only state 4 yields READY=1, while states 3 and 1 yield STOPPING=1. The exit status is the
// second code when the first is 1066, otherwise the first code itself. An unknown state is printed
// by number.
TEST(ServiceRules, NotifyMessages) {
  const struct {
    os::StatusRecord record;
    const char* message;
  } cases[] = {
      {{{2, 5, 0, 0}, 0, 0}, "STATUS=start pending"},
      {{{4, 5, 0, 0}, 0, 0}, "READY=1\nSTATUS=running"},
      {{{3, 0, 0, 0}, 0, 0}, "STOPPING=1\nSTATUS=stop pending"},
      {{{1, 0, 0, 0}, 0, 0}, "STOPPING=1\nSTATUS=stopped\nEXIT_STATUS=0"},
      {{{1, 0, 0, 0}, 1066, 1}, "STOPPING=1\nSTATUS=stopped with exit status 1\nEXIT_STATUS=1"},
      {{{1, 0, 0, 0}, 5, 0}, "STOPPING=1\nSTATUS=stopped with exit status 5\nEXIT_STATUS=5"},
      {{{7, 0, 0, 0}, 0, 0}, "STATUS=state 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(os::NotifyMessage(c.record), c.message);
}

// The parent's entry must have 0 as its second field and a name equal to services.exe in any
// letter case. Thus 700 matches, while 800 fails on the field, 900 on the suffix and 1200 on the
// full path. A parent not in the list, such as 12345, is no match.
TEST(ServiceRules, ParentIsTheServiceControlManager) {
  const std::vector<os::ProcessEntry> list = {
      {0, 0, ""},
      {4, 0, "System"},
      {600, 0, "services.exe"},
      {700, 0, "SERVICES.EXE"},
      {800, 1, "services.exe"},
      {900, 0, "services.exe.bak"},
      {1000, 1, "explorer.exe"},
      {1100, 0, "svchost.exe"},
      {1200, 0, "C:\\Windows\\System32\\services.exe"},
  };
  const struct {
    std::uint32_t parent;
    bool service;
  } cases[] = {
      {600, true},   {700, true},   {800, false},  {900, false}, {1000, false},
      {1100, false}, {1200, false}, {0, false},    {4, false},   {12345, false},
  };
  for (const auto& c : cases) EXPECT_EQ(os::ParentIsServiceControlManager(c.parent, list), c.service) << c.parent;
  EXPECT_FALSE(os::ParentIsServiceControlManager(600, {}));
}

// Both the invocation id and the notify socket must be non-empty. Without a manager pid the parent
// must be 1; otherwise the pid must be a whole positive number equal to the parent. The rows "1x"
// with parent 1, and 0 and -1 with equal parents, show that neither a numeric prefix nor mere
// equality is enough.
TEST(ServiceRules, StartedByTheServiceManager) {
  using F = os::ServiceManagerFacts;
  const std::optional<std::string> none;
  const struct {
    const char* name;
    F facts;
    bool service;
  } cases[] = {
      {"systemd's own unit", F{1, "0123abcd", "/run/systemd/notify", none}, true},
      {"abstract notify socket", F{1, "0123abcd", "@/org/freedesktop/systemd1/notify", none}, true},
      {"a user's manager", F{4242, "0123abcd", "/run/user/1000/systemd/notify", "4242"}, true},
      {"parent not the user's manager", F{1, "0123abcd", "/run/user/1000/systemd/notify", "4242"}, false},
      {"parent not process 1", F{4242, "0123abcd", "/run/systemd/notify", none}, false},
      {"no invocation id", F{1, none, "/run/systemd/notify", none}, false},
      {"empty invocation id", F{1, "", "/run/systemd/notify", none}, false},
      {"no notify socket", F{1, "0123abcd", none, none}, false},
      {"empty notify socket", F{1, "0123abcd", "", none}, false},
      {"empty manager pid counts as unset", F{1, "0123abcd", "/run/systemd/notify", ""}, true},
      {"manager pid not a number", F{1, "0123abcd", "/run/systemd/notify", "init"}, false},
      {"manager pid with trailing text", F{1, "0123abcd", "/run/systemd/notify", "1x"}, false},
      {"manager pid zero", F{0, "0123abcd", "/run/systemd/notify", "0"}, false},
      {"manager pid negative", F{-1, "0123abcd", "/run/systemd/notify", "-1"}, false},
      {"manager pid out of range", F{1, "0123abcd", "/run/systemd/notify", "99999999999999999999999"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(os::StartedByServiceManager(c.facts), c.service) << c.name;
}

// --- The hand-over between the dispatcher and the body.

TEST(HandOver, ValuesArriveInOrderAndEachSendWaitsForItsReceiver) {
  util::HandOver<int> h;
  // Atomic because the main thread reads it while the sender is still running.
  std::atomic<int> returned{0};
  std::thread sender([&] {
    for (int i = 1; i <= 3; ++i) {
      EXPECT_TRUE(h.Send(i));
      returned = i;
    }
  });
  // Gives the sender time to block in its first Send. On a slow machine the check may run before
  // the sender starts, but that cannot make it fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(returned.load(), 0) << "a send returned before anyone received";
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(h.Receive(), i);
  // The last Receive can return before the sender has stored 3, so the final check is made only
  // after the join.
  sender.join();
  EXPECT_EQ(returned.load(), 3);
}

TEST(HandOver, CloseEndsBothSides) {
  util::HandOver<int> h;
  // Starts empty, so comparing with false also proves that the blocked Send returned.
  std::optional<bool> sent;
  std::thread sender([&] { sent = h.Send(1); });
  std::this_thread::sleep_for(20ms);
  h.Close();
  sender.join();
  EXPECT_EQ(sent, false);
  // The 1 offered before the close was withdrawn with its Send and is not delivered afterwards.
  EXPECT_EQ(h.Receive(), std::nullopt);
  EXPECT_FALSE(h.Send(2));
  h.Close();  // again: nothing happens

  util::HandOver<int> waiting;
  // Starts at 99 so that an empty result can only have come from Receive.
  std::optional<int> received = 99;
  std::thread receiver([&] { received = waiting.Receive(); });
  std::this_thread::sleep_for(20ms);
  waiting.Close();
  receiver.join();
  EXPECT_EQ(received, std::nullopt);
}

}  // namespace
