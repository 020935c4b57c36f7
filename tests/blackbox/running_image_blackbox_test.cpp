// What install copies: the running executable's own file
// (os::File::OpenRunningExecutable), in a process started from a folder of
// the test whose path is then renamed away, or renamed away and refilled
// with another program. The copy is the bytes that run, or the copy is
// refused; it is never the file that now lies at the path. (Linux follows
// the running file through /proc/self/exe; Windows through the mapped
// image's name, which Wine does not update on a rename, so there the
// renamed cases are refused.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "elevator/record.h"
#include "elevator/remote.h"
#include "fixtures/records.h"
#include "os/tempfiles.h"
#include "support/corpora.h"
#include "support/spawn.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFileBytes;

enum class Change { None, RenamedAway, Replaced };

TEST(RunningImage, TheCopyIsTheImageThatRunsOrRefused) {
  const std::string fixture = testing_support::ElevatedFixture();
  const std::string genuine = ReadFileBytes(fixture);
  // Another program, to lie at the path once the running one has gone.
  const std::string other = ReadFileBytes(testing_support::ProbeExecutable());
  ASSERT_NE(genuine, other);
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"untouched", Change::None},
      {"renamed away", Change::RenamedAway},
      {"renamed away and replaced", Change::Replaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const fs::path runner = dir.path() / fs::path(fixture).filename();
    const fs::path moved = dir.path() / ("moved-" + fs::path(fixture).filename().string());
    fs::copy_file(fixture, runner);
    fs::permissions(runner, fs::perms::owner_all);
    const fixture::CopyImageArgs args{(dir.path() / "ready").string(), (dir.path() / "go").string(),
                                      (dir.path() / "copy").string()};
    const std::string params = (dir.path() / "parameters.json").string();
    const std::string result = (dir.path() / "result.json").string();
    const std::string error = (dir.path() / "error.txt").string();
    ASSERT_TRUE(os::WriteWholeFile(params, *elevator::EncodeRecord(args), 0600).has_value());

    testing_support::SpawnResult ran;
    std::thread instance([&] {
      ran = testing_support::SpawnCommandLine(runner.string(),
                                              elevator::parametersLine(fixture::kCopyImage, params, result, error));
    });
    bool ready = false;
    for (int i = 0; i < 3000 && !(ready = fs::exists(args.ready)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code renamed;
    if (ready && c.change != Change::None) fs::rename(runner, moved, renamed);
    util::Result<void> replaced;
    if (ready && c.change == Change::Replaced && !renamed) replaced = os::WriteWholeFile(runner.string(), other, 0700);
    (void)os::WriteWholeFile(args.go, "", 0600);
    instance.join();
    ASSERT_TRUE(ready) << ran.err;
    ASSERT_FALSE(renamed) << renamed.message();
    ASSERT_TRUE(replaced) << replaced.error().Message();
    EXPECT_EQ(ran.status, 0) << ran.err;

    std::printf("%s: %s\n", c.name, fs::exists(result) ? "the running image copied" : ReadFileBytes(error).c_str());
    if (fs::exists(result)) {
      EXPECT_TRUE(ReadFileBytes(args.copy) == genuine) << "the copy is not the running image";
    } else {
      ASSERT_TRUE(c.change != Change::None) << ReadFileBytes(error);
      EXPECT_EQ(ReadFileBytes(error).rfind("open running executable: ", 0), 0u) << ReadFileBytes(error);
      EXPECT_FALSE(fs::exists(args.copy));
    }
  }
}

}  // namespace
