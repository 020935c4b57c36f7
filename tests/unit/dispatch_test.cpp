#include <gtest/gtest.h>

#include <algorithm>

#include "app/commands.h"
#include "app/help.h"
#include "os/usage.h"

namespace {

struct Recorder {
  std::string written;
  std::string out;
  std::vector<std::string> called;
};

int DispatchWith(Recorder& rec, std::vector<std::string> words) {
  const app::CommandEntry table[] = {
      {"daemon", [&rec] { rec.called.push_back("daemon"); return util::Ok(); }},
      {"exec", [&rec]() -> util::Result<void> {
         rec.called.push_back("exec");
         return util::Fail(util::Error::Wrap("remote respond 403", util::Error::New("bad signature")));
       }},
      {"run", [&rec]() -> util::Result<void> {
         rec.called.push_back("run");
         return util::Fail("service sent no exit code");
       },
       app::kStatusRunFailed, {"PROGRAM", "run it", "More of run.\n"}},
  };
  return app::Dispatch(words, table, [&rec](std::string_view s) { rec.written += s; },
                       [&rec](std::string_view s) -> util::Result<void> {
                         rec.out += s;
                         return {};
                       });
}

TEST(Dispatch, StatusesAndErrorLine) {
  const struct {
    std::vector<std::string> words;
    int status;
    std::string written;
    std::vector<std::string> called;
  } cases[] = {
      {{}, 1, "", {}},
      {{"prog"}, 1, "", {}},
      {{"prog", "daemon"}, 0, "", {"daemon"}},
      {{"prog", "daemon", "further", "words"}, 0, "", {"daemon"}},
      {{"prog", "exec", "x"}, 128, "remote respond 403: bad signature\n", {"exec"}},
      {{"prog", "run", "x"}, 125, "service sent no exit code\n", {"run"}},
      {{"prog", "Run"}, 128, "unknown command Run\n", {}},
      {{"prog", "EXEC"}, 128, "unknown command EXEC\n", {}},
      {{"prog", "Daemon"}, 128, "unknown command Daemon\n", {}},
      {{"prog", ""}, 128, "unknown command \n", {}},
      {{"prog", "daemon "}, 128, "unknown command daemon \n", {}},
      {{"prog", "\xC3\xA9"}, 128, "unknown command \xC3\xA9\n", {}},
  };
  // An unknown word must leave called empty: matching is exact, including case and trailing
  // blanks.
  for (const auto& c : cases) {
    Recorder rec;
    EXPECT_EQ(DispatchWith(rec, c.words), c.status);
    EXPECT_EQ(rec.written, c.written);
    EXPECT_EQ(rec.called, c.called);
  }
}

// The help words print the usage and call nothing; COMMAND --help or -h
// (right after the word) prints that command's usage instead of running it.
TEST(Dispatch, HelpWords) {
  const bool slash = app::IsHelpWord("/?", os::NativeUsageFacts());
#ifdef _WIN32
  EXPECT_TRUE(slash);
#else
  EXPECT_FALSE(slash);
#endif
  const std::string runUsage = "usage: " + std::string(os::NativeUsageFacts().program) + " run PROGRAM\n\nrun it\n\nMore of run.\n";
  const struct {
    std::vector<std::string> words;
    int status;
    std::string outStart;  // empty: nothing on standard output
    std::vector<std::string> called;
  } cases[] = {
      {{"prog", "help"}, 0, "usage: ", {}},
      {{"prog", "--help"}, 0, "usage: ", {}},
      {{"prog", "-h", "exec"}, 0, "usage: ", {}},
      {{"prog", "run", "--help"}, 0, runUsage, {}},
      {{"prog", "run", "-h", "x"}, 0, runUsage, {}},
      {{"prog", "help", "run"}, 0, runUsage, {}},
      {{"prog", "/?"}, slash ? 0 : 128, slash ? "usage: " : "", {}},
      {{"prog", "run", "/?"}, slash ? 0 : 125, slash ? runUsage : "", slash ? std::vector<std::string>{}
                                                                         : std::vector<std::string>{"run"}},
      // Only the word right after the command asks for help.
      {{"prog", "run", "x", "--help"}, 125, "", {"run"}},
      {{"prog", "run", "--HELP"}, 125, "", {"run"}},
      {{"prog", "help", "nothing"}, 128, "", {}},
      {{"prog", "Help"}, 128, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[1] + (c.words.size() > 2 ? " " + c.words[2] : ""));
    Recorder rec;
    EXPECT_EQ(DispatchWith(rec, c.words), c.status);
    if (c.outStart.empty()) {
      EXPECT_EQ(rec.out, "");
    } else {
      EXPECT_EQ(rec.out.rfind(c.outStart, 0), 0u) << rec.out;
      if (c.outStart == runUsage) {
        EXPECT_EQ(rec.out, runUsage);
      }
    }
    EXPECT_EQ(rec.called, c.called);
  }
}

// The whole usage: each command of the table in one line, aliases left out.
TEST(Dispatch, UsageListsEveryCommandOnce) {
  const std::string text = app::UsageText(app::CommandTable(), os::NativeUsageFacts());
  for (const auto& entry : app::CommandTable()) {
    const std::string row = "\n  " + std::string(entry.word) + " ";
    if (entry.word.starts_with('-')) {
      EXPECT_EQ(text.find(row), std::string::npos) << entry.word;
    } else {
      ASSERT_NE(text.find(row), std::string::npos) << entry.word << "\n" << text;
      EXPECT_EQ(text.find(row, text.find(row) + 1), std::string::npos) << entry.word;
      EXPECT_FALSE(entry.help.summary.empty()) << entry.word;
    }
  }
  EXPECT_NE(text.find(os::NativeUsageFacts().serviceLog), std::string::npos);
  EXPECT_NE(text.find(os::NativeUsageFacts().installedCopy), std::string::npos);
}

TEST(Dispatch, TableHoldsOnlyBuiltCommands) {
  // Every word in the table names an operation that exists.
  std::vector<std::string> words;
  for (const auto& entry : app::CommandTable()) {
    EXPECT_FALSE(entry.word.empty());
    EXPECT_TRUE(static_cast<bool>(entry.operation)) << entry.word;
    words.emplace_back(entry.word);
  }
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words, (std::vector<std::string>{"--version", "daemon", "exec", "install", "is-installed", "local-daemon", "run",
                                             "uninstall", "version"}));
}

}  // namespace
