// The standard handles a run request names, through the run handler under
// Wine, with the test's own process as the caller and the signed
// acceptance sample as the program, which reports what it was given: a
// stream the caller does not have (0 or INVALID_HANDLE_VALUE) is the null
// device; a pseudo-handle is never duplicated (-1 would be the caller's own
// process, -2 the service's thread); a value that names no handle still
// fails the run.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "os/handle.h"
#include "os/image.h"
#include "support/corpora.h"
#include "support/serve_run.h"
#include "support/signed_sample_win.h"
#include "support/spawn.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::OpenForChild;
using testing_support::ReadFileBytes;

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

class RunHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::CopySignedSample(sample_)) GTEST_SKIP() << "the sample is not signed (no signing key)";
    // The sample lies in a folder of the test's, so it runs from a copy, in
    // a place of its own as the server prepares it.
    ASSERT_TRUE(testing_support::PrepareProgramCopiesIn(service_.path()));
  }

  // A run of the sample's `handles` word with these handle values.
  std::pair<int, std::string> Run(std::uint64_t in, std::uint64_t out, std::uint64_t err, std::uint64_t channel = 0) {
    protocol::RunPayload p;
    p.Executable = sample_.string();
    p.Arguments = {p.Executable, "handles", Report()};
    p.ProcessID = GetCurrentProcessId();
    p.Stdin = in;
    p.Stdout = out;
    p.Stderr = err;
    p.Channel = channel;
    return testing_support::ServeRun(p);
  }
  std::string Report() const { return (dir_.path() / "report.txt").string(); }

  testing_support::TempDir dir_;
  testing_support::TempDir service_;
  fs::path sample_ = dir_.path() / "sample.exe";
  os::OwnedHandle file_ = OpenForChild((dir_.path() / "own.txt").string(), true);
  std::uint64_t own_ = os::HandleValue(file_.get());
};

TEST_F(RunHandles, AStreamTheCallerLacksIsTheNullDevice) {
  const struct {
    std::uint64_t in, out, err;
    const char* report;
  } cases[] = {
      {0, own_, own_, "stdin=nul stdout=disk stderr=disk"},
      {kAllOnes, own_, own_, "stdin=nul stdout=disk stderr=disk"},
      {own_, 0, kAllOnes, "stdin=disk stdout=nul stderr=nul"},
      {kAllOnes, kAllOnes, kAllOnes, "stdin=nul stdout=nul stderr=nul"},
      {0, 0, 0, "stdin=nul stdout=nul stderr=nul"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    fs::remove(Report());
    const auto [status, error] = Run(c.in, c.out, c.err);
    ASSERT_EQ(status, 200) << error;
    EXPECT_EQ(ReadFileBytes(Report()), c.report);
  }
}

TEST_F(RunHandles, ValuesThatNameNoHandleAreRefused) {
  const auto minus = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
  const struct {
    std::uint64_t in, channel;
    std::string error;  // the whole text, or its start where the system's message follows
    bool whole;
  } cases[] = {
      {minus(-2), 0,
       "duplicate stdin handle: handle value 18446744073709551614 is a pseudo-handle, which is never taken from a "
       "caller",
       true},
      {minus(-4), 0,
       "duplicate stdin handle: handle value 18446744073709551612 is a pseudo-handle, which is never taken from a "
       "caller",
       true},
      // The channel has no null device: 0 is none, and all ones is the
      // caller's own process.
      {own_, kAllOnes, "duplicate channel handle: handle value 18446744073709551615 names no handle", true},
      {own_, minus(-1) - 1,
       "duplicate channel handle: handle value 18446744073709551614 is a pseudo-handle, which is never taken from a "
       "caller",
       true},
      // A value that is no handle of the caller's: the system says so.
      {0x7FFFFFFC, 0, "duplicate stdin handle: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove(Report());
    const auto [status, error] = Run(c.in, own_, own_, c.channel);
    EXPECT_EQ(status, 502);
    if (c.whole) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
    }
    EXPECT_FALSE(fs::exists(Report())) << "the program ran";
  }
}

}  // namespace
