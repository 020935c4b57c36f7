// The client process on Windows: opened when the connection is accepted and
// held, so that its id stands for that process as long as the connection
// lives; handle values that no handle of the client can have are refused
// before DuplicateHandle sees them.
#include <gtest/gtest.h>
#include <windows.h>

#include <set>

#include "os/launch.h"
#include "os/peer.h"
#include "os/win32/wide_win.h"
#include "server/environ.h"
#include "support/corpora.h"
#include "support/spawn.h"
#include "support/tempdir.h"

namespace {

using testing_support::OpenForChild;
using testing_support::ProbeExecutable;

// A probe that runs `words` on the handle `out`.
os::Process StartProbe(std::vector<std::string> words, os::NativeHandle out) {
  os::LaunchOptions o;
  o.path = ProbeExecutable();
  words.insert(words.begin(), ProbeExecutable());
  o.args = std::move(words);
  o.env = server::CompleteEnvironment(os::CurrentEnvironment(),
                                       {os::EnvironmentNamesFoldCase(), os::SystemRootForChildren()});
  o.stdIn = o.stdOut = o.stdErr = out;
  auto p = os::Launch(o);
  if (!p) ADD_FAILURE() << p.error().Message();
  return p ? std::move(*p) : os::Process();
}

class PeerWin : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  os::OwnedHandle out_ = OpenForChild((dir_.path() / "out").string(), true);
};

// The handle is held from the accept on: a clock set back between the
// client's start and the accept (its creation time then lies after the
// accept) refuses no genuine client.
TEST_F(PeerWin, AClockSetBackRefusesNoClient) {
  os::Process p = StartProbe({"sleep", "20000"}, out_.get());
  const os::ProcessTime now = os::ProcessClockNow();
  for (const os::ProcessTime acceptedAt : {os::ProcessTime{0}, now - 36'000'000'000LL, now}) {
    auto client = os::ClientProcess::OpenPeer(p.Id(), os::NativeSocket{}, acceptedAt);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    const auto confirmed = client->ConfirmPeer();
    EXPECT_TRUE(confirmed.has_value()) << acceptedAt << ": " << confirmed.error().Message();
  }
  // A process opened by its id alone is no peer.
  auto plain = os::ClientProcess::Open(p.Id());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->ConfirmPeer().error().Message(), "not opened as the peer of a connection");
  p.Terminate();
  (void)p.Wait();
}

// A client that ends after the accept: the held handle still stands for it
// (its id goes to no process started meanwhile), so it is told apart from
// whatever runs later; nothing is taken from it.
TEST_F(PeerWin, AClientThatEndedIsNeverConfusedWithAnother) {
  os::Process gone = StartProbe({"sleep", "20000"}, out_.get());
  const std::uint32_t id = gone.Id();
  auto client = os::ClientProcess::OpenPeer(id, os::NativeSocket{}, os::ProcessClockNow());
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  ASSERT_TRUE(client->ConfirmPeer().has_value());
  gone.Terminate();
  (void)gone.Wait();
  gone = os::Process();  // the launcher's own handle closed: only the peer's is left

  std::set<std::uint32_t> later;
  for (int i = 0; i < 20; ++i) {
    os::Process p = StartProbe({"exit", "0"}, out_.get());
    later.insert(p.Id());
    (void)p.Wait();
  }
  EXPECT_EQ(later.count(id), 0u) << "the id of a process whose handle is held was given again";
  const auto confirmed = client->ConfirmPeer();
  ASSERT_FALSE(confirmed.has_value());
  EXPECT_EQ(confirmed.error().Message(), "it has ended");
}

// Pseudo-handles name the process, thread or token of whoever asks: the
// client's value -1 would give the program a handle to the client itself.
// They, and values beyond what a handle can be, are never duplicated; a real
// handle of the client is.
TEST_F(PeerWin, PseudoHandlesAreNeverDuplicated) {
  auto self = os::ClientProcess::Open(GetCurrentProcessId());
  ASSERT_TRUE(self.has_value()) << self.error().Message();
  const std::uint64_t real = os::HandleValue(out_.get());
  auto copy = self->Duplicate(real);
  EXPECT_TRUE(copy.has_value()) << copy.error().Message();
  for (const std::int64_t pseudo : {-1LL, -2LL, -3LL, -4LL, -5LL, -6LL}) {
    const auto value = static_cast<std::uint64_t>(pseudo);
    auto refused = self->Duplicate(value);
    ASSERT_FALSE(refused.has_value()) << pseudo << " was duplicated";
    EXPECT_EQ(refused.error().Message(), os::NoHandleReason(value, os::HandleStyle::Windows));
  }
  for (const std::uint64_t beyond : {std::uint64_t{0xFFFFFFFF}, std::uint64_t{1} << 32 | real}) {
    auto refused = self->Duplicate(beyond);
    ASSERT_FALSE(refused.has_value()) << beyond << " was duplicated";
    EXPECT_EQ(refused.error().Message(), "no handle has the value " + std::to_string(beyond));
  }
}

// A handle taken from a caller is the service's alone: a process that the
// service (or code of the system in it) starts with inheritance but without
// a handle list gets no copy of it. The program it is taken for gets it,
// inheritable for its start alone.
TEST_F(PeerWin, TakenHandlesAreInheritedByTheirProgramAlone) {
  auto self = os::ClientProcess::Open(GetCurrentProcessId());
  ASSERT_TRUE(self.has_value()) << self.error().Message();
  const std::string channelPath = (dir_.path() / "channel").string();
  auto callers = OpenForChild(channelPath, true);
  auto copy = self->Duplicate(os::HandleValue(callers.get()));
  ASSERT_TRUE(copy.has_value()) << copy.error().Message();
  callers.reset();
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(copy->get(), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "the copy is inheritable";
  const std::string value = std::to_string(os::HandleValue(copy->get()));

  std::wstring line = L"\"" + *os::win32::ToWide(ProbeExecutable()) + L"\" valid " + *os::win32::ToWide(value);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = out_.get();
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  CloseHandle(pi.hProcess);
  out_.reset();
  EXPECT_EQ(testing_support::ReadFileBytes((dir_.path() / "out").string()), "0")
      << "a process started without a handle list got the caller's handle";

  const std::string programOut = (dir_.path() / "program-out").string();
  auto out = OpenForChild(programOut, true);
  os::LaunchOptions o;
  o.path = ProbeExecutable();
  o.args = {ProbeExecutable(), "channel", "to the caller"};
  auto env = os::CurrentEnvironment();
  env.push_back("CHANNEL=" + value);
  o.env = server::CompleteEnvironment(env, {os::EnvironmentNamesFoldCase(), os::SystemRootForChildren()});
  o.stdIn = o.stdOut = o.stdErr = out.get();
  o.channel = copy->get();
  auto program = os::Launch(o);
  ASSERT_TRUE(program.has_value()) << program.error().Message();
  auto code = program->Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u) << "the program had no channel";
  ASSERT_TRUE(GetHandleInformation(copy->get(), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "the copy stayed inheritable after the start";
  copy->reset();
  EXPECT_EQ(testing_support::ReadFileBytes(channelPath), "to the caller");
}

}  // namespace
