// The run handler and a caller that has ended before its connection was
// accepted (so its process could not be opened there): refused with 403 as
// one that ends later is, never 502 with the system's "No such process".
#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "os/image.h"
#include "os/peer.h"
#include "os/process.h"
#include "os/stream.h"
#include "support/held_directory.h"
#include "support/serve_run.h"
#include "support/sign_fixtures.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

TEST(RunPeer, ACallerThatEndedBeforeTheAcceptGets403) {
  if (const std::string why = testing_support::BuiltInSigningUnavailable(); !why.empty()) GTEST_SKIP() << why;
  testing_support::TempDir dir;
  testing_support::TempDir service;
  ASSERT_TRUE(os::PrepareProgramCopies(testing_support::HeldTestDirectory(service.path())).has_value());
  const std::string program = (dir.path() / "first.bin").string();
  fs::copy_file(testing_support::SignFixture("builtin/first.bin"), program);
  fs::copy_file(testing_support::SignFixture("builtin/first.bin.sign"), program + ".sign");

  protocol::RunPayload p;
  p.Executable = program;
  p.Arguments = {program};
  p.ProcessID = os::CurrentProcessId();
  p.Stdin = p.Stdout = p.Stderr = os::HandleValue(os::StandardHandle(os::StdStream::Error));
  // The connection whose peer's reach Linux judges: the test's own.
  os::NativeSocket connection{};
#ifndef _WIN32
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  connection = pair[0];
#endif
  const util::Result<std::shared_ptr<const os::ClientProcess>> ended =
      util::Fail(util::Error::New(std::string(os::kPeerEnded)));
  const auto answer = testing_support::ServeRunAnswer(p, ended, connection);
  EXPECT_EQ(answer.status, 403);
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->Message(),
            "process " + std::to_string(p.ProcessID) + " is not the peer of this connection: it has ended");

  // Any other failure to open it stays the service's own (502).
  const util::Result<std::shared_ptr<const os::ClientProcess>> denied = util::Fail(util::Error::New("Access is denied."));
  const auto other = testing_support::ServeRunAnswer(p, denied, connection);
  EXPECT_EQ(other.status, 502);
  ASSERT_TRUE(other.error.has_value());
  EXPECT_EQ(other.error->Message(), "open process: Access is denied.");
#ifndef _WIN32
  ::close(pair[0]);
  ::close(pair[1]);
#endif
}

}  // namespace
