/*
 * Checks how a command line becomes an operation, an exit status and an error line. Dispatch gets
 * the words, a small table whose operations note their calls in a Recorder, and a writer that
 * collects the output. A last test checks the program's real table.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/commands.h"

namespace {

// Filled by reference from the operations and the writer, so each case needs a fresh one.
struct Recorder {
  std::string written;
  std::vector<std::string> called;
};

// The exec entry names no failure status and ends with 128; run names kStatusRunFailed and ends
// with 125. The wrapped error is written as outer text, colon, inner text.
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
       app::kStatusRunFailed},
  };
  return app::Dispatch(words, table, [&rec](std::string_view s) { rec.written += s; });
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

TEST(Dispatch, TableHoldsOnlyBuiltCommands) {
  // Every word in the table names an operation that exists.
  std::vector<std::string> words;
  for (const auto& entry : app::CommandTable()) {
    EXPECT_FALSE(entry.word.empty());
    EXPECT_TRUE(static_cast<bool>(entry.operation)) << entry.word;
    words.emplace_back(entry.word);
  }
  // Sorting leaves the table's order free, while an added, missing or doubled word still fails.
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words, (std::vector<std::string>{"daemon", "exec", "install", "is-installed", "local-daemon", "run",
                                             "uninstall", "version"}));
}

}  // namespace
