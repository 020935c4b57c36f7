// The plain executable runs of scripts/windows-acceptance.ps1, under Wine:
// the sample program through `exec`. Every Wine process has administrator
// rights, so `exec` takes the direct path here (the service path needs
// AF_UNIX sockets, which Wine lacks); the run also starts exec with
// standard output and error on one handle, as consoles and shells often do.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "os/win32/wide_win.h"
#include "support/corpora.h"
#include "support/spawn.h"
#include "support/tempdir.h"

namespace {

using namespace testing_support;

std::string Sample() { return HostPath(TOLVANE_ACCEPTANCE_SAMPLE); }

// The line the sample writes with the word "text".
const std::string kSampleText = "Gr\xC3\xBC\xC3\x9F" "e J\xC3\xBCrgen \xCE\xB1\xCE\xB2\xCE\xB3 \xE6\x97\xA5\xE6\x9C\xAC "
                                "\xF0\x9F\x98\x85";

std::wstring Quote(const std::string& word) {
  const std::wstring wide = *os::win32::ToWide(word);
  std::wstring out = L"\"";
  for (const wchar_t c : wide) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

struct SharedRun {
  DWORD status = 0xFFFFFFFF;
  std::string output;  // standard output and error, one file
};

// Starts `words` with standard input from `input` and standard output and
// error both on one handle of one file.
SharedRun RunSharingOutput(const std::vector<std::string>& words, const std::string& input) {
  TempDir dir;
  const std::string inPath = (dir.path() / "in").string();
  const std::string outPath = (dir.path() / "out").string();
  std::ofstream(inPath, std::ios::binary) << input;
  os::OwnedHandle in = OpenForChild(inPath, false);
  os::OwnedHandle out = OpenForChild(outPath, true);
  std::wstring line;
  for (const std::string& w : words) line += (line.empty() ? L"" : L" ") + Quote(w);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.get();
  si.hStdOutput = si.hStdError = out.get();
  PROCESS_INFORMATION pi{};
  SharedRun run;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    run.output = "CreateProcessW: " + std::to_string(GetLastError());
    return run;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  GetExitCodeProcess(pi.hProcess, &run.status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  out.reset();
  run.output = ReadFileBytes(outPath);
  return run;
}

TEST(AcceptanceSample, ThroughExecAsTheScriptRunsIt) {
  const struct {
    std::vector<std::string> words;  // after `exec SAMPLE`
    int status;
    std::string out, err;
  } cases[] = {
      {{"text"}, 0, kSampleText + "\n", ""},
      {{"err", "to standard error"}, 0, "out", "to standard error"},
      {{"echo"}, 0, "", ""},  // standard input is empty here
      {{"exit", "3"}, 128, "", "exit status 3\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"exec", Sample()};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const SpawnResult r = Spawn(ExecutableUnderTest(), {.args = args});
    EXPECT_EQ(r.status, c.status) << c.words[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.words[0];
    EXPECT_EQ(r.err, c.err) << c.words[0];
  }
}

// The script's first check: the runner's `version` shows the fingerprint
// that the build wrote beside the samples it signed, the one of the
// development certificate built into this runner.
TEST(AcceptanceSample, TheRunnerShowsTheDevelopmentCertificateThatSignedTheSamples) {
  const std::filesystem::path folder = std::filesystem::path(Sample()).parent_path();
  const std::filesystem::path fingerprint = folder / "development-certificate.txt";
  if (!std::filesystem::exists(folder / "tolvane-acceptance-sample.exe.sign")) {
    ASSERT_FALSE(std::filesystem::exists(fingerprint)) << "a fingerprint without signed samples";
    GTEST_SKIP() << "the samples are signed only for the build's own development certificate";
  }
  std::string expected = ReadFileBytes(fingerprint.string());
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
  ASSERT_EQ(expected.rfind("sha256 Fingerprint=", 0), 0u) << expected;
  const SpawnResult r = Spawn(ExecutableUnderTest(), {.args = {"version"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n" + expected + "\n"), std::string::npos) << r.out;
}

// The desktop application's part: a caller that hands exec an inheritable
// handle named by CHANNEL.
TEST(AcceptanceSample, ChannelOfTheCaller) {
  TempDir dir;
  const std::string file = (dir.path() / "channel.txt").string();
  const SpawnResult r = Spawn(Sample(), {.args = {"call-with-channel", file, ExecutableUnderTest(), Sample(),
                                                  "through " + kSampleText}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(file), "through " + kSampleText);
}

// exec's standard output and error are one handle: the program is started
// all the same and both its streams arrive.
TEST(AcceptanceSample, StandardOutputAndErrorOneHandle) {
  const SharedRun echo = RunSharingOutput({ExecutableUnderTest(), "exec", Sample(), "echo"}, "one\ntwo\n");
  EXPECT_EQ(echo.status, 0u) << echo.output;
  EXPECT_EQ(echo.output, "one\ntwo\n");
  const SharedRun err = RunSharingOutput({ExecutableUnderTest(), "exec", Sample(), "err", "E"}, "");
  EXPECT_EQ(err.status, 0u) << err.output;
  EXPECT_EQ(err.output, "outE");
  // The runner's own error line goes to the same handle.
  const SharedRun failed = RunSharingOutput({ExecutableUnderTest(), "exec", Sample(), "exit", "4"}, "");
  EXPECT_EQ(failed.status, 128u);
  EXPECT_EQ(failed.output, "exit status 4\n");
}

// A caller without standard handles (a detached process whose handles are
// null, or INVALID_HANDLE_VALUE, as a GUI application or a service has
// them): exec starts the program on the null device, as the script's check
// runs it on a real Windows through the service.
TEST(AcceptanceSample, ACallerWithoutStandardHandles) {
  TempDir dir;
  const std::string report = (dir.path() / "report.txt").string();
  for (const char* none : {"null", "invalid"}) {
    SCOPED_TRACE(none);
    std::filesystem::remove(report);
    const SpawnResult r = Spawn(Sample(), {.args = {"without-handles", none, ExecutableUnderTest(), "exec", Sample(),
                                                    "handles", report}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFileBytes(report), "stdin=nul stdout=nul stderr=nul");
  }
}

}  // namespace
