// The elevated mode of the built executable (and of the test fixture, which
// has the same start-up and a few functions of its own): the command line
// exactly as callRunnerRemote sends it, the two output files, the statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "elevator/escape.h"
#include "elevator/remote.h"
#include "fixtures/records.h"
#include "os/tempfiles.h"
#include "support/corpora.h"
#include "support/spawn.h"
#include "support/tempdir.h"

namespace {

using testing_support::ElevatedFixture;
using testing_support::ExecutableUnderTest;
using testing_support::ReadFileBytes;
using testing_support::Spawn;
using testing_support::SpawnCommandLine;
using testing_support::SpawnOptions;

// The listing is compared whole, so a file too many fails a test just as a missing one does. A set
// makes the order in which the directory is read irrelevant.
std::set<std::string> Names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// GoogleTest builds a new fixture object for each test, so each test begins with its own empty
// directory. SetUp only chooses the three paths and creates none of the files; a test that needs
// parameters.json writes it itself.
class ElevatedExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space in the directory name is deliberate: all three paths contain it, so a path put on
    // the command line unescaped would split into two words.
    dir = tmp.path() / "tolvane-runas-1 x";
    std::filesystem::create_directory(dir);
    params = (dir / "parameters.json").string();
    result = (dir / "result.json").string();
    error = (dir / "error.txt").string();
  }
  std::string Line(const std::string& name) const { return elevator::parametersLine(name, params, result, error); }

  testing_support::TempDir tmp;
  std::filesystem::path dir;
  std::string params, result, error;
};

// Failures are expected to end with status 0 and silent standard streams too: once the three paths
// are known, the outcome is told only by which file exists and what it holds.
TEST_F(ElevatedExecutable, RunsOneFunctionAndReportsThroughItsFiles) {
  const std::string real = ExecutableUnderTest();
  const std::string fixtureExe = ElevatedFixture();
  const struct {
    std::string executable;
    std::string name;
    std::optional<std::string> parameters;  // nullopt: no parameters file
    std::optional<std::string> result;      // the result file's content, nullopt: none
    std::optional<std::string> error;       // the error file's content, nullopt: none
  } cases[] = {
      // The product's two functions change the machine; a document that is
      // not a record reaches them without running them.
      {real, "tolvane-runas/windows.doInstall", "[]", std::nullopt, "json: cannot decode array into a record"},
      {real, "tolvane-runas/windows.doUninstall", "[]", std::nullopt, "json: cannot decode array into a record"},
      {real, "tolvane-runas/windows.doinstall", "{}", std::nullopt, "unknown function tolvane-runas/windows.doinstall"},
      {real, "tolvane-runas/windows.doInstall", "{\"a\":", std::nullopt, std::nullopt},  // error: the decoder's text
      {real, "tolvane-runas/windows.doInstall", std::nullopt, std::nullopt, std::nullopt},  // error: the read error
      {fixtureExe, fixture::kEmpty, "{}", "{}", std::nullopt},
      {fixtureExe, fixture::kEmpty, "null", "{}", std::nullopt},
      {fixtureExe, fixture::kFail, R"({"message":"line one\nline two"})", std::nullopt, "line one\nline two"},
      {fixtureExe, fixture::kFail, R"({"message":"no line break"})", std::nullopt, "no line break"},
      {fixtureExe, fixture::kFail, "{}", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.parameters.value_or("<none>"));
    // The cases share one directory, and a result.json or error.txt left by the previous case
    // would be counted as this one's output.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove(entry.path());
    if (c.parameters) {
      // ASSERT rather than EXPECT: without the file, the case would turn into the one for a
      // missing parameters file.
      ASSERT_TRUE(os::WriteWholeFile(params, *c.parameters, 0600).has_value());
    }
    const auto r = SpawnCommandLine(c.executable, Line(c.name));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::set<std::string> expected;
    if (c.parameters) expected.insert("parameters.json");
    if (c.result) expected.insert("result.json");
    // A row with neither result nor error still expects error.txt; its text is just not compared
    // here. So the truncated document `{"a":` expects parameters.json and error.txt, while the
    // kEmpty rows expect parameters.json and result.json. The input file is in the set whenever it
    // was written, as the instance leaves it in place.
    if (c.error || !c.result) expected.insert("error.txt");
    EXPECT_EQ(Names(dir), expected);
    if (c.result) {
      EXPECT_EQ(ReadFileBytes(result), *c.result);
    }
    // An empty string is a value here, unlike nullopt: kFail with "{}" must leave an error.txt
    // that exists and has no bytes.
    if (c.error) {
      EXPECT_EQ(ReadFileBytes(error), *c.error);
    }
  }
}

TEST_F(ElevatedExecutable, DecoderAndReadErrorsReachTheErrorFile) {
  ASSERT_TRUE(os::WriteWholeFile(params, "[]", 0600).has_value());
  EXPECT_EQ(SpawnCommandLine(ExecutableUnderTest(), Line("tolvane-runas/windows.doInstall")).status, 0);
  EXPECT_EQ(ReadFileBytes(error), "json: cannot decode array into a record");
  std::filesystem::remove(params);
  // Removed so that the text read below can only come from the second run.
  std::filesystem::remove(error);
  EXPECT_EQ(SpawnCommandLine(ExecutableUnderTest(), Line("tolvane-runas/windows.doInstall")).status, 0);
  const std::string message = ReadFileBytes(error);
  // rfind with position 0 tests for a prefix. Only the part up to the path is fixed; what follows
  // is the reason for the failed open and is left unchecked.
  EXPECT_EQ(message.rfind("open " + params + ": ", 0), 0u) << message;
  EXPECT_EQ(Names(dir), std::set<std::string>{"error.txt"});
}

// A path word that cannot be unescaped: status 2, the message on standard
// error, no file written.
TEST_F(ElevatedExecutable, BadEscapeStopsWithStatusTwo) {
  ASSERT_TRUE(os::WriteWholeFile(params, "{}", 0600).has_value());
  // The message quotes the first bad escape only, from its percent sign and at most three
  // characters long. In "C%3A%5Cx%" two valid escapes pass before the lone "%" at the end is
  // reported; in "%G1%41" the valid "%41" is not reached.
  const struct {
    std::string word;
    std::string err;
  } cases[] = {
      {"%zz", "invalid URL escape \"%zz\"\n"},
      {"C%3A%5Cx%", "invalid URL escape \"%\"\n"},
      {"%5", "invalid URL escape \"%5\"\n"},
      {"%G1%41", "invalid URL escape \"%G1\"\n"},
  };
  for (const auto& c : cases) {
    // Positions 0, 1 and 2 are the parameters, result and error paths. The other two words stay
    // valid, so each path is shown to be checked by itself.
    for (int position = 0; position < 3; ++position) {
      std::string words[3] = {elevator::QueryEscape(params), elevator::QueryEscape(result),
                              elevator::QueryEscape(error)};
      words[position] = c.word;
      const auto r = SpawnCommandLine(ExecutableUnderTest(),
                                      "elevated tolvane-runas/windows.doInstall " + words[0] + " " + words[1] + " " + words[2]);
      EXPECT_EQ(r.status, 2) << c.word;
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(Names(dir), std::set<std::string>{"parameters.json"}) << c.word;
    }
  }
}

TEST_F(ElevatedExecutable, TooFewWordsStopWithStatusTwo) {
  // The mode needs five words including its own name. These lines have one, two and four, the last
  // lacking just the error path.
  const std::vector<std::vector<std::string>> lines = {
      {"elevated"},
      {"elevated", "tolvane-runas/windows.doInstall"},
      {"elevated", "tolvane-runas/windows.doInstall", elevator::QueryEscape(params), elevator::QueryEscape(result)},
  };
  for (const auto& args : lines) {
    const auto r = Spawn(ExecutableUnderTest(), SpawnOptions{args});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "elevated: expected a function name and the parameters, result and error paths\n");
  }
  // One check after the loop is enough, because SetUp leaves the directory empty and none of the
  // lines may add a file.
  EXPECT_TRUE(Names(dir).empty());
}

// Only the exact word is the elevated mode; any other reaches the command
// dispatch, which does not know it.
TEST_F(ElevatedExecutable, OtherWordsReachTheDispatch) {
  ASSERT_TRUE(os::WriteWholeFile(params, "{}", 0600).has_value());
  // The words go to Spawn as separate arguments, so a leading or trailing blank stays part of the
  // word and must appear again in the message. The loop variable is a std::string, not a const
  // char*, so that it can be joined to the expected text below.
  for (const std::string word : {"Elevated", "ELEVATED", "elevate", "elevatedd", "elevated ", " elevated", "elevated\t"}) {
    const auto r = Spawn(ExecutableUnderTest(),
                         SpawnOptions{{word, "tolvane-runas/windows.doInstall", elevator::QueryEscape(params),
                                       elevator::QueryEscape(result), elevator::QueryEscape(error)}});
    EXPECT_EQ(r.status, 128) << word;
    EXPECT_EQ(r.err, "unknown command " + word + "\n");
    EXPECT_EQ(Names(dir), std::set<std::string>{"parameters.json"}) << word;
  }
}

// An escaped NUL would cut the path where the system reads it: the
// instance stops before any file is touched.
TEST_F(ElevatedExecutable, NulInAPathStops) {
  // Not a record, so doInstall would refuse it with a decoding error even if the instance went on
  // past the paths.
  ASSERT_TRUE(os::WriteWholeFile(params, "[]", 0600).has_value());
  for (int position = 0; position < 3; ++position) {
    std::string words[3] = {elevator::QueryEscape(params), elevator::QueryEscape(result), elevator::QueryEscape(error)};
    // "%00" is a well-formed escape, so this does not end in the invalid escape message. It
    // decodes to the real path, a NUL and ".tail", which a reader of C strings would take for the
    // real path alone.
    words[position] += "%00.tail";
    const auto r = SpawnCommandLine(ExecutableUnderTest(), "elevated tolvane-runas/windows.doInstall " + words[0] +
                                                               " " + words[1] + " " + words[2]);
    EXPECT_EQ(r.status, 2) << position;
    EXPECT_EQ(r.err, "elevated: a path holds a NUL byte\n");
    EXPECT_EQ(Names(dir), std::set<std::string>{"parameters.json"}) << position;
  }
}

}  // namespace
