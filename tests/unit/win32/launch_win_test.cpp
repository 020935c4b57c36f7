// The Windows launcher as real Windows meets it: the image path the started
// program sees (no "\\?\" prefix where the ordinary form names the file),
// and standard handles that are not inheritable or are one handle twice.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "os/launch.h"
#include "os/stream.h"
#include "os/win32/launch_win.h"
#include "os/win32/wide_win.h"
#include "server/environ.h"
#include "support/corpora.h"
#include "support/spawn.h"
#include "support/tempdir.h"

namespace {

using testing_support::ProbeExecutable;
using testing_support::ReadFileBytes;

TEST(OrdinaryPathForm, DropsThePrefixWhereTheOrdinaryRulesKeepThePath) {
  const std::wstring longName(300, L'a');
  const struct {
    std::wstring final;
    std::wstring started;
  } cases[] = {
      {LR"(\\?\C:\Program Files\tool\tool.exe)", LR"(C:\Program Files\tool\tool.exe)"},
      {LR"(\\?\d:\J)" L"\u00FC" LR"(rgen\x.exe)", LR"(d:\J)" L"\u00FC" LR"(rgen\x.exe)"},
      {LR"(\\?\UNC\server\share\dir\x.exe)", LR"(\\server\share\dir\x.exe)"},
      // What the ordinary rules would change keeps its prefix: a trailing
      // dot or blank (dropped), "." and ".." (resolved), a path of
      // MAX_PATH or more.
      {LR"(\\?\C:\dir\x.exe.)", LR"(\\?\C:\dir\x.exe.)"},
      {LR"(\\?\C:\dir\x.exe )", LR"(\\?\C:\dir\x.exe )"},
      {LR"(\\?\C:\dir\..\x.exe)", LR"(\\?\C:\dir\..\x.exe)"},
      {LR"(\\?\C:\dir\.\x.exe)", LR"(\\?\C:\dir\.\x.exe)"},
      {LR"(\\?\C:\)" + longName, LR"(\\?\C:\)" + longName},
      // No drive letter: a volume name stays as it is, so do other forms.
      {LR"(\\?\Volume{01234567-89ab-cdef-0123-456789abcdef}\x.exe)",
       LR"(\\?\Volume{01234567-89ab-cdef-0123-456789abcdef}\x.exe)"},
      {LR"(\\?\C:)", LR"(\\?\C:)"},
      {LR"(\\?\1:\x.exe)", LR"(\\?\1:\x.exe)"},
      {LR"(C:\already\ordinary.exe)", LR"(C:\already\ordinary.exe)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::win32::OrdinaryPathForm(c.final), c.started) << os::win32::FromWide(c.final);
  }
}

// The image check opens the started image by its path in the extended form,
// which no setting limits to MAX_PATH.
TEST(ExtendedPathForm, PrefixesDriveAndUncPaths) {
  const std::wstring longName(300, L'a');
  const struct {
    std::wstring path;
    std::wstring extended;
  } cases[] = {
      {LR"(C:\Program Files\tool\tool.exe)", LR"(\\?\C:\Program Files\tool\tool.exe)"},
      {LR"(d:\)" + longName + LR"(\x.exe)", LR"(\\?\d:\)" + longName + LR"(\x.exe)"},
      {LR"(\\server\share\x.exe)", LR"(\\?\UNC\server\share\x.exe)"},
      {LR"(\\?\C:\x.exe)", LR"(\\?\C:\x.exe)"},
      {LR"(\\?\UNC\server\share\x.exe)", LR"(\\?\UNC\server\share\x.exe)"},
      {LR"(\\.\pipe\x)", LR"(\\.\pipe\x)"},
      {LR"(relative\x.exe)", LR"(relative\x.exe)"},
      {LR"(C:x.exe)", LR"(C:x.exe)"},
      {LR"(1:\x.exe)", LR"(1:\x.exe)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::win32::ExtendedPathForm(c.path), c.extended) << os::win32::FromWide(c.path);
  }
}

class LaunchWin : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return (dir_.path() / name).string(); }

  // A handle of this process that no child inherits, as GetStdHandle may
  // give one.
  os::OwnedHandle OpenPrivate(const std::string& path, bool write) const {
    const std::wstring wide = *os::win32::ToWide(path);
    HANDLE h = CreateFileW(wide.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    return os::OwnedHandle(h);
  }

  static std::vector<std::string> Environment() {
    return server::CompleteEnvironment(os::CurrentEnvironment(),
                                        {os::EnvironmentNamesFoldCase(), os::SystemRootForChildren()});
  }

  testing_support::TempDir dir_;
};

// Started by the final path of its open handle, the program sees its image
// path in the ordinary drive-letter form.
TEST_F(LaunchWin, TheProgramSeesItsPathWithoutTheLongPathPrefix) {
  auto image = OpenPrivate(ProbeExecutable(), false);
  auto out = OpenPrivate(File("out"), true);
  os::LaunchOptions o;
  o.path = ProbeExecutable();
  o.image = image.get();
  o.args = {ProbeExecutable(), "exe"};
  o.env = Environment();
  o.stdIn = image.get();
  o.stdOut = o.stdErr = out.get();
  auto p = os::Launch(o);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_EQ(p->Wait().value_or(99), 0u);
  out.reset();
  const std::string seen = ReadFileBytes(File("out"));
  EXPECT_NE(seen.rfind("\\\\?\\", 0), 0u) << seen;
  EXPECT_EQ(CompareStringOrdinal(os::win32::ToWide(seen)->c_str(), -1,
                                 os::win32::ToWide(ProbeExecutable())->c_str(), -1, TRUE),
            CSTR_EQUAL)
      << seen;
}

// Standard handles that are not inheritable, standard output and error one
// handle: the program gets inheritable copies, each listed once. (That the
// copies are closed after the start cannot be seen here: Wine's
// GetProcessHandleCount always answers 0.)
TEST_F(LaunchWin, StandardHandlesThatAreNotInheritableOrTheSame) {
  {
    std::ofstream in(File("in"), std::ios::binary);
    in << "from standard input";
  }
  auto in = OpenPrivate(File("in"), false);
  auto out = OpenPrivate(File("out"), true);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(out.get(), &flags));
  ASSERT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  os::LaunchOptions o;
  o.path = ProbeExecutable();
  o.args = {ProbeExecutable(), "echo"};
  o.env = Environment();
  o.stdIn = in.get();
  o.stdOut = o.stdErr = out.get();
  auto p = os::Launch(o);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_EQ(p->Wait().value_or(99), 0u);
  // The originals are untouched: still not inheritable.
  ASSERT_TRUE(GetHandleInformation(out.get(), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  out.reset();
  const std::string written = ReadFileBytes(File("out"));
  // One file position for both: the two writes follow each other.
  EXPECT_TRUE(written == "errfrom standard input" || written == "from standard inputerr") << written;
}

// A caller that keeps its output pipe open and never reads it: the
// program's console output fills the pipe, the console host waits to write
// the rest, and closing the pseudoconsole would wait for the host without
// end (Windows before 11 24H2, and Wine). Once the program is ended (as the
// watcher ends it when the caller goes), its run ends all the same.
TEST(PseudoConsoleClose, ACallerThatNeverReadsHoldsNoRun) {
  GetDesktopWindow();  // Wine's desktop process, before the first pseudoconsole (see pseudo_console_win_test)
  if (!os::PseudoConsoleAvailable()) GTEST_SKIP() << "this system has no pseudoconsole";
  auto input = os::CreatePipe();
  auto output = os::CreatePipe();
  ASSERT_TRUE(input && output);
  os::LaunchOptions o;
  o.path = ProbeExecutable();
  o.args = {ProbeExecutable(), "flood", "100000000"};
  o.env = server::CompleteEnvironment(os::CurrentEnvironment(),
                                       {os::EnvironmentNamesFoldCase(), os::SystemRootForChildren()});
  o.stdIn = input->first.get();
  o.stdOut = o.stdErr = output->second.get();
  o.pseudoConsole = os::ConsoleSize{80, 25};
  o.ownTree = true;
  auto program = os::Launch(o);
  ASSERT_TRUE(program.has_value()) << program.error().Message();
  // The caller's own writer goes; the read end stays, unread.
  output->second.reset();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  program->Terminate();
  std::atomic<bool> done = false;
  std::thread waiter([&] {
    (void)program->Wait();
    done = true;
  });
  for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool ended = done;
  // A run that did not end is let go by reading what it waits to write.
  char buf[65536];
  while (!done && os::ReadHandle(output->first.get(), buf, sizeof buf).value_or(0) > 0) {
  }
  waiter.join();
  EXPECT_TRUE(ended) << "the run waited for a caller that never reads its output";
  // What the caller's pipe took before it was full is the program's.
  const auto got = os::ReadHandle(output->first.get(), buf, sizeof buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(std::string(buf, *got).find(std::string(78, 'x')), std::string::npos);
}

}  // namespace

namespace {

// A program whose standard output is a named pipe that nobody reads (4 KiB
// of buffer, soon full: its writes then wait): the starter's close of its
// own copy of the pipe's client end returns at once (a close never waits
// for a reader: only FlushFileBuffers does), and the program, once ended,
// ends (TerminateProcess cancels its pending write), so nothing is let go.
TEST(FullPipe, AProgramWaitingToWriteEndsWhenEndedAndItsCloseNeverWaits) {
  const std::wstring name = L"\\\\.\\pipe\\tolvane-full-pipe-test-" + std::to_wstring(GetCurrentProcessId());
  os::OwnedHandle reader(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(reader.valid()) << GetLastError();
  os::OwnedHandle client(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client.valid()) << GetLastError();
  os::LaunchOptions o;
  o.path = ProbeExecutable();
  o.args = {ProbeExecutable(), "lines", "100000000"};
  o.env = server::CompleteEnvironment(os::CurrentEnvironment(),
                                       {os::EnvironmentNamesFoldCase(), os::SystemRootForChildren()});
  o.stdOut = o.stdErr = client.get();
  o.ownTree = true;
  auto program = os::Launch(o);
  ASSERT_TRUE(program.has_value()) << program.error().Message();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  DWORD held = 0;
  ASSERT_TRUE(PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &held, nullptr)) << GetLastError();
  EXPECT_GT(held, 0u) << "the program wrote nothing";
  EXPECT_FALSE(program->EndsWithin(std::chrono::milliseconds(200))) << "the program did not wait on the full pipe";
  const auto before = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  program->Terminate();
  EXPECT_TRUE(program->EndsWithin(std::chrono::seconds(5))) << "the ended program still waits to write";
}

}  // namespace
