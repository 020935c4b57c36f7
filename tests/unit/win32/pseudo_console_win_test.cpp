// A run whose record gives the caller's console size, through the run
// handler under Wine with the test's own process as the caller: the signed
// acceptance sample runs on a pseudoconsole whose input and output are the
// test's pipes, as they are the client's relay pipes in a real run. The
// test types into the input pipe and reads the pseudoconsole's output (VT
// text in UTF-8) to its end, which comes only once the pseudoconsole is
// closed after the program has ended.
//
// Wine 8 attaches the program to the pseudoconsole but gives it its
// parent's standard handles, not the console's; the sample's console words
// open CONIN$ and CONOUT$ then (what Windows itself gives is checked by the
// acceptance run).
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "os/handle.h"
#include "os/image.h"
#include "os/launch.h"
#include "os/stream.h"
#include "protocol/console_sizes.h"
#include "protocol/wire.h"
#include "server/daemon.h"
#include "support/corpora.h"
#include "support/serve_run.h"
#include "support/signed_sample_win.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// The text of a VT stream without its control sequences (CSI, OSC and
// two-byte escapes), as a reader sees it on the screen on one line: a
// cursor move forward (CSI n C, which a console host writes for blanks it
// need not paint) stands for its n blanks.
std::string VisibleText(const std::string& vt) {
  std::string out;
  for (std::size_t i = 0; i < vt.size(); ++i) {
    if (vt[i] != '\x1b') {
      out += vt[i];
      continue;
    }
    if (i + 1 >= vt.size()) break;
    const char kind = vt[++i];
    if (kind == '[') {
      const std::size_t start = i + 1;
      while (++i < vt.size() && !(vt[i] >= 0x40 && vt[i] <= 0x7E)) {
      }
      if (i < vt.size() && vt[i] == 'C') {
        const std::string count = vt.substr(start, i - start);
        const bool digits = !count.empty() && count.find_first_not_of("0123456789") == std::string::npos;
        out.append(digits ? std::stoul(count) : 1, ' ');
      }
    } else if (kind == ']') {
      while (++i < vt.size() && vt[i] != '\x07' && !(vt[i] == '\x1b' && i + 1 < vt.size() && vt[i + 1] == '\\')) {
      }
      if (i < vt.size() && vt[i] == '\x1b') ++i;
    }
  }
  return out;
}

TEST(PseudoConsoleText, VisibleTextDropsControlSequences) {
  EXPECT_EQ(VisibleText("\x1b[2J\x1b[m\x1b[H\x1b[?25lname?\x1b[K\x1b[1C\x1b[?25h\x1b]0;title\x07" "a\x1b]0;t\x1b\\b"),
            "name? ab");
  EXPECT_EQ(VisibleText("a\x1b[3Cb\x1b[Cc"), "a   b c");
}

// A client relays a pseudoconsole's stream only to a service that says it
// starts programs on one: its /ping answer, where the system has them.
TEST(PseudoConsoleService, PingSaysSo) {
  const auto router = server::handler([](server::http::Request&) { return server::RunAnswer(200, std::nullopt); });
  const auto* ping = router->Find("/ping");
  ASSERT_NE(ping, nullptr);
  server::http::Request request;
  server::http::Response response;
  ping->handler(request, response);
  EXPECT_EQ(response.status, 204);
  const bool says = response.headers == decltype(response.headers){{std::string(protocol::kPseudoConsoleHeader), "yes"}};
  EXPECT_EQ(says, os::PseudoConsoleAvailable());
  EXPECT_TRUE(os::PseudoConsoleAvailable()) << "Wine 8 and Windows 10 1809 on have pseudoconsoles";
}

// What one run on the pseudoconsole gave: the answer and all the output.
struct ConsoleRun {
  server::RunAnswer answer;
  std::string output;
};

class PseudoConsoleRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wine starts its desktop process (explorer.exe /desktop) when the
    // first process of its session needs the desktop. Started during the
    // first run on a pseudoconsole, it came to hold a writer of that run's
    // output pipe, which then never ended (seen on a loaded machine: no
    // host or program left, the pipe still with a writer). Made to exist
    // first, it holds nothing of a run.
    GetDesktopWindow();
    if (!os::PseudoConsoleAvailable()) GTEST_SKIP() << "this system has no pseudoconsole";
    const fs::path signedSample = testing_support::HostPath(TOLVANE_ACCEPTANCE_SAMPLE);
    if (!fs::exists(signedSample.string() + ".sign")) GTEST_SKIP() << "the sample is not signed (no signing key)";
    fs::copy_file(signedSample, sample_);
    fs::copy_file(signedSample.string() + ".sign", sample_.string() + ".sign");
    ASSERT_TRUE(testing_support::PrepareProgramCopiesIn(service_.path()));
  }

  // Runs the sample's `word` on an 80x25 pseudoconsole. `typed` goes into
  // its input once `prompt` has appeared on the screen (at once for "").
  ConsoleRun Run(const std::string& word, const std::string& prompt = "", const std::string& typed = "") {
    auto input = os::CreatePipe();
    auto output = os::CreatePipe();
    EXPECT_TRUE(input && output);
    if (!input || !output) return {};
    protocol::RunPayload p;
    p.Executable = sample_.string();
    p.Arguments = {p.Executable, word};
    p.ProcessID = GetCurrentProcessId();
    p.Stdin = os::HandleValue(input->first.get());
    p.Stdout = p.Stderr = os::HandleValue(output->second.get());
    p.ConsoleColumns = 80;
    p.ConsoleRows = 25;
    p.ConsoleSizes = consoleSizes_;

    std::mutex lock;
    std::condition_variable shown;
    std::string screen;
    bool ended = false;
    std::thread reader([&] {
      char buf[4096];
      while (true) {
        auto n = os::ReadHandle(output->first.get(), buf, sizeof buf);
        std::lock_guard hold(lock);
        if (!n || *n == 0) break;
        screen.append(buf, *n);
        shown.notify_all();
      }
      ended = true;
      shown.notify_all();
    });
    ConsoleRun run;
    std::thread service([&] { run.answer = testing_support::ServeRunAnswer(p); });
    if (!typed.empty()) {
      std::unique_lock hold(lock);
      shown.wait(hold, [&] { return ended || VisibleText(screen).find(prompt) != std::string::npos; });
      hold.unlock();
      EXPECT_TRUE(os::WriteHandle(input->second.get(), typed.data(), typed.size()).has_value());
    }
    service.join();
    // The service has closed its copies and the pseudoconsole; with this
    // last writer gone the output ends.
    output->second = os::OwnedHandle();
    reader.join();
    run.output = screen;
    return run;
  }

  testing_support::TempDir dir_;
  testing_support::TempDir service_;
  fs::path sample_ = dir_.path() / "sample.exe";
  std::uint64_t consoleSizes_ = 0;  // the record's "consoleSizes"
};

TEST_F(PseudoConsoleRun, ConsoleProgramsSeeARealConsole) {
  const struct {
    const char* word;
    const char* prompt;
    std::string typed;
    std::string shown;  // on the screen, UTF-8
  } cases[] = {
      // ReadConsoleW gets the typed line in UTF-16 from the UTF-8 input.
      {"readline", "name?", "h\xC3\xA9llo w\xC3\xB6rld \xE6\x97\xA5\r", "got [h\xC3\xA9llo w\xC3\xB6rld \xE6\x97\xA5]"},
      // WriteConsoleW. The line ends in a character outside the BMP, which
      // Wine's console host keeps as two cells and shows as two U+FFFD (the
      // acceptance run checks it on Windows); the rest must arrive exactly.
      {"wide", "", "", "Gr\xC3\xBC\xC3\x9F" "e J\xC3\xBCrgen \xCE\xB1\xCE\xB2\xCE\xB3 \xE6\x97\xA5\xE6\x9C\xAC "},
      // The C runtime's bytes in the console's code page, shown as UTF-8.
      {"crt", "", "", "Gr\xC3\xBC\xC3\x9F" "e caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const ConsoleRun run = Run(c.word, c.prompt, c.typed);
    ASSERT_EQ(run.answer.status, 200) << (run.answer.error ? run.answer.error->Message() : "");
    EXPECT_EQ(run.answer.exitCode, 0u);
    EXPECT_NE(VisibleText(run.output).find(c.shown), std::string::npos) << run.output;
  }
}

// Byte 0x03 on the input is Ctrl+C for the program's console: the program,
// which does not handle it, ends at once instead of after its sleep.
// Windows ends it with STATUS_CONTROL_C_EXIT; Wine 8 ends it with exit
// code 0 (its default handler's ExitProcess(0)); the acceptance run checks
// Windows' code.
TEST_F(PseudoConsoleRun, CtrlCEndsTheProgram) {
  const ConsoleRun run = Run("ctrlc-wait", "ready", "\x03");
  ASSERT_EQ(run.answer.status, 200) << (run.answer.error ? run.answer.error->Message() : "");
  ASSERT_TRUE(run.answer.exitCode.has_value());
  EXPECT_NE(*run.answer.exitCode, 3u) << "the program slept to its end";
  EXPECT_TRUE(*run.answer.exitCode == 0xC000013Au || *run.answer.exitCode == 0u) << *run.answer.exitCode;
}

// The pipe of the console's later sizes is taken from the caller like its
// standard handles: a value that is no handle of the caller's is refused
// before the program starts; a real pipe, which the caller keeps open and
// writes a size on, holds nothing up: the run ends with the program.
TEST_F(PseudoConsoleRun, TheSizesPipeIsTheCallersOwn) {
  consoleSizes_ = 0x7FFFFFF0;
  const ConsoleRun refused = Run("text");
  EXPECT_EQ(refused.answer.status, 502);
  ASSERT_TRUE(refused.answer.error.has_value());
  EXPECT_EQ(refused.answer.error->Message().rfind("duplicate console sizes handle: ", 0), 0u)
      << refused.answer.error->Message();
  EXPECT_EQ(refused.output.find("Gr"), std::string::npos) << "the program ran";

  auto sizes = os::CreatePipe();
  ASSERT_TRUE(sizes.has_value());
  consoleSizes_ = os::HandleValue(sizes->first.get());
  const std::string record = protocol::EncodeConsoleSize({100, 40});
  ASSERT_TRUE(os::WriteHandle(sizes->second.get(), record.data(), record.size()).has_value());
  const ConsoleRun ran = Run("readline", "name?", "x\r");
  ASSERT_EQ(ran.answer.status, 200) << (ran.answer.error ? ran.answer.error->Message() : "");
  EXPECT_EQ(ran.answer.exitCode, 0u);
  EXPECT_NE(VisibleText(ran.output).find("got [x]"), std::string::npos) << ran.output;
}

// A program's pseudoconsole takes a new size while the program runs and
// never after: Wait closes it, and a program started without one has none.
TEST_F(PseudoConsoleRun, ResizeWhileTheProgramRuns) {
  auto input = os::CreatePipe();
  auto output = os::CreatePipe();
  ASSERT_TRUE(input && output);
  std::thread drain([&] {
    char buf[4096];
    while (auto n = os::ReadHandle(output->first.get(), buf, sizeof buf)) {
      if (*n == 0) break;
    }
  });
  os::LaunchOptions o;
  o.path = sample_.string();
  o.args = {o.path, "ctrlc-wait"};
  o.stdIn = input->first.get();
  o.stdOut = o.stdErr = output->second.get();
  o.ownTree = true;
  o.pseudoConsole = os::ConsoleSize{80, 25};
  auto started = os::Launch(o);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  // Windows resizes it; Wine 8's ResizePseudoConsole answers E_NOTIMPL
  // (the acceptance run checks that the program sees the new size).
  const auto resized = started->ResizeConsole({100, 40});
  if (!resized) {
    EXPECT_EQ(resized.error().Message().rfind("resize pseudoconsole: ", 0), 0u) << resized.error().Message();
  }
  started->Terminate();
  ASSERT_TRUE(started->Wait().has_value());
  const auto afterEnd = started->ResizeConsole({100, 40});
  ASSERT_FALSE(afterEnd.has_value());
  EXPECT_EQ(afterEnd.error().Message(), "the program has no pseudoconsole");
  output->second = os::OwnedHandle();
  drain.join();

  o.pseudoConsole.reset();
  o.args = {o.path, "exit", "0"};
  auto plain = os::Launch(o);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  const auto none = plain->ResizeConsole({100, 40});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "the program has no pseudoconsole");
  EXPECT_EQ(plain->Wait().value_or(1), 0u);
}

// Without the console size the program gets the pipes themselves, as
// before: its console words find no console of the caller's there.
TEST_F(PseudoConsoleRun, WithoutTheSizeTheProgramGetsThePipes) {
  auto output = os::CreatePipe();
  ASSERT_TRUE(output.has_value());
  protocol::RunPayload p;
  p.Executable = sample_.string();
  p.Arguments = {p.Executable, "text"};
  p.ProcessID = GetCurrentProcessId();
  p.Stdout = p.Stderr = os::HandleValue(output->second.get());
  const server::RunAnswer answer = testing_support::ServeRunAnswer(p);
  ASSERT_EQ(answer.status, 200);
  output->second = os::OwnedHandle();
  std::string got;
  char buf[512];
  while (auto n = os::ReadHandle(output->first.get(), buf, sizeof buf)) {
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.substr(0, 9), "Gr\xC3\xBC\xC3\x9F" "e J");  // the bytes as written, no VT around them
}

}  // namespace
