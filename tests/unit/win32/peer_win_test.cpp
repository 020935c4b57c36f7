// The client process on Windows: its id was read when the connection was
// accepted, so a process created after that moment is not the client, only
// a process that was given its id again.
#include <gtest/gtest.h>
#include <windows.h>

#include "os/launch.h"
#include "os/peer.h"
#include "server/environ.h"
#include "support/spawn.h"
#include "support/tempdir.h"

namespace {

using testing_support::OpenForChild;
using testing_support::ProbeExecutable;

TEST(PeerWin, AProcessCreatedAfterTheAcceptIsRefused) {
  testing_support::TempDir dir;
  const std::string file = (dir.path() / "out").string();
  auto out = OpenForChild(file, true);
  const os::ProcessTime before = os::ProcessClockNow();
  // Creation times may come from a clock that advances once per tick.
  Sleep(50);
  os::LaunchOptions o;
  o.path = ProbeExecutable();
  o.args = {ProbeExecutable(), "sleep", "20000"};
  o.env = server::CompleteEnvironment(os::CurrentEnvironment(),
                                       {os::EnvironmentNamesFoldCase(), os::SystemRootForChildren()});
  o.stdIn = o.stdOut = o.stdErr = out.get();
  auto p = os::Launch(o);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  const os::ProcessTime after = os::ProcessClockNow();

  const struct {
    os::ProcessTime acceptedAt;
    const char* want;  // nullptr: confirmed
  } cases[] = {
      {before, "it started after the connection was accepted"},
      {after, nullptr},
  };
  for (const auto& c : cases) {
    auto client = os::ClientProcess::OpenPeer(p->Id(), os::NativeSocket{}, c.acceptedAt);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    const auto confirmed = client->ConfirmPeer();
    if (c.want == nullptr) {
      EXPECT_TRUE(confirmed.has_value()) << confirmed.error().Message();
    } else {
      ASSERT_FALSE(confirmed.has_value());
      EXPECT_EQ(confirmed.error().Message(), c.want);
    }
  }
  // A process opened by its id alone is no peer.
  auto plain = os::ClientProcess::Open(p->Id());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->ConfirmPeer().error().Message(), "not opened as the peer of a connection");
  p->Terminate();
  (void)p->Wait();
}

}  // namespace
