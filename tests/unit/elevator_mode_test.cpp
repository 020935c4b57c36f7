// The elevated mode in this process: which command lines are elevated ones,
// and which of the two output files a run writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "elevator/callable.h"
#include "elevator/escape.h"
#include "os/tempfiles.h"
#include "support/corpora.h"
#include "support/fault_of.h"
#include "support/tempdir.h"
#include "util/fault.h"

namespace {

using elevator::Empty;
using elevator::QueryEscape;
using testing_support::ReadFileBytes;

// Gives the names of all entries, subdirectories included. As a set it does not depend on the
// listing order, and comparing it whole also catches any unexpected file left behind.
std::set<std::string> Names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Gives each test a directory that holds only a parameters file, and two registered functions, one
// that succeeds and one that fails. The result and error files do not exist until a run or the
// test creates them.
class ElevatedMode : public ::testing::Test {
 protected:
  void SetUp() override {
    elevator::Init();
    elevator::Register<Empty, Empty>("t.ok", [](Empty*) -> util::Result<Empty> { return Empty{}; });
    // The quotation marks in the message show whether the error file gets the bare text or a JSON
    // string.
    elevator::Register<Empty, Empty>("t.fail", [](Empty*) -> util::Result<Empty> {
      return util::Fail("service \"x\": access denied");
    });
    // The blank makes the escaping matter: it travels as "+" in the path words and must come back
    // as a blank.
    dir = tmp.path() / "with space";
    std::filesystem::create_directory(dir);
    params = (dir / "parameters.json").string();
    result = (dir / "result.json").string();
    error = (dir / "error.txt").string();
    ASSERT_TRUE(os::WriteWholeFile(params, "{}", 0600).has_value());
  }
  void TearDown() override { elevator::Init(); }

  // Builds a complete elevated line. Tests replace words by position: 1 is the mode, 2 the
  // function, 3 the parameters path, 4 the result path and 5 the error path. Only the paths are
  // escaped.
  std::vector<std::string> Line(const std::string& name) const {
    return {"tolvane-runas", "elevated", name, QueryEscape(params), QueryEscape(result), QueryEscape(error)};
  }
  // For lines on which runElevated must stop with a fault instead of returning; gives the fault's
  // text for comparison.
  std::string FaultOf(const std::vector<std::string>& words) const {
    return testing_support::FaultOf([&] { elevator::runElevated(words); });
  }

  testing_support::TempDir tmp;
  std::filesystem::path dir;
  std::string params, result, error;
};

// A false return means the line is not an elevated one. Near misses in case, length or blanks
// count as ordinary words, and lines too short to have a mode word also return false instead of
// stopping.
TEST_F(ElevatedMode, OnlyTheExactWordIsElevated) {
  for (const std::string word : {"Elevated", "ELEVATED", "elevate", "elevatedd", " elevated", "elevated ", "", "exec"}) {
    auto words = Line("t.ok");
    words[1] = word;
    EXPECT_FALSE(elevator::runElevated(words)) << word;
  }
  EXPECT_FALSE(elevator::runElevated({"tolvane-runas"}));
  EXPECT_FALSE(elevator::runElevated({}));
  EXPECT_EQ(Names(dir), std::set<std::string>{"parameters.json"});
}

TEST_F(ElevatedMode, SuccessWritesOnlyTheResult) {
  ASSERT_TRUE(elevator::runElevated(Line("t.ok")));
  EXPECT_EQ(Names(dir), (std::set<std::string>{"parameters.json", "result.json"}));
  EXPECT_EQ(ReadFileBytes(result), "{}");
}

// The return value is still true: it says that the line was an elevated one, not that the function
// succeeded. The failure is told only through the error file.
TEST_F(ElevatedMode, FailureWritesOnlyTheBareMessage) {
  ASSERT_TRUE(elevator::runElevated(Line("t.fail")));
  EXPECT_EQ(Names(dir), (std::set<std::string>{"parameters.json", "error.txt"}));
  EXPECT_EQ(ReadFileBytes(error), "service \"x\": access denied");
}

// Every error on the way becomes the error file's content.
TEST_F(ElevatedMode, ErrorsOnTheWay) {
  // A non-empty directory where the result file should go cannot be
  // replaced by it.
  const std::string taken = (dir / "taken").string();
  std::filesystem::create_directories(dir / "taken" / "inside");
  // The last two expected texts come from making the same failing file call here, so the system's
  // own wording need not be written out.
  const struct {
    std::string name;
    std::string paramsContent;  // empty: no parameters file
    std::string resultPath;
    std::string error;
  } cases[] = {
      {"t.nope", "{}", result, "unknown function t.nope"},
      {"t.ok", "[1]", result, "json: cannot decode array into a record"},
      {"t.ok", "", result, os::ReadTextFile(params + ".none").error().Message()},
      {"t.ok", "{}", taken, os::WriteWholeFile(taken, "", 0644).error().Message()},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, so the error text read below is from this run. In the
    // first round there is no error file yet, and remove accepts that.
    std::filesystem::remove(params);
    std::filesystem::remove(error);
    std::string paramsPath = params;
    if (c.paramsContent.empty()) paramsPath += ".none";
    else ASSERT_TRUE(os::WriteWholeFile(params, c.paramsContent, 0600).has_value());
    std::vector<std::string> words = Line(c.name);
    words[3] = QueryEscape(paramsPath);
    words[4] = QueryEscape(c.resultPath);
    ASSERT_TRUE(elevator::runElevated(words));
    EXPECT_EQ(ReadFileBytes(error), c.error) << c.name;
    EXPECT_FALSE(std::filesystem::exists(result)) << c.name;
  }
}

// A failure to write the error file is ignored; nothing else is written.
TEST_F(ElevatedMode, UnwritableErrorFileIsIgnored) {
  // A directory that is not empty stands at the error path, so the message cannot be written
  // there. The run must still return true and leave the directory as it was.
  std::filesystem::create_directories(dir / "error.txt" / "inside");
  EXPECT_TRUE(elevator::runElevated(Line("t.fail")));
  EXPECT_EQ(Names(dir), (std::set<std::string>{"error.txt", "parameters.json"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "error.txt" / "inside"));
}

// The three paths must name entries of one directory: the instance stops
// before any file is touched otherwise.
TEST_F(ElevatedMode, PathsOutsideTheExchangeDirectoryStop) {
  const std::string other = (tmp.path() / "other").string();
  std::filesystem::create_directory(other);
  // The bare "parameters.json" has no directory part and so differs from the directory of the
  // other two. A path ending in ".." or in a separator names no file and gets the other message.
  const struct {
    std::size_t word;
    std::string path;
    std::string fault;
  } cases[] = {
      {4, other + "/result.json", "elevated: the result and error files must be in the directory of the parameters file"},
      {5, other + "/error.txt", "elevated: the result and error files must be in the directory of the parameters file"},
      {5, (dir / "sub" / "error.txt").string(),
       "elevated: the result and error files must be in the directory of the parameters file"},
      {3, "parameters.json", "elevated: the result and error files must be in the directory of the parameters file"},
      {5, (dir / "..").string(), "elevated: a path does not name a file"},
      {4, (dir / "").string(), "elevated: a path does not name a file"},
  };
  for (const auto& c : cases) {
    // The failing function would write an error file if it were reached, so an unchanged directory
    // shows that the run stopped earlier.
    auto words = Line("t.fail");
    words[c.word] = QueryEscape(c.path);
    EXPECT_EQ(FaultOf(words), c.fault) << c.path;
    EXPECT_EQ(Names(dir), std::set<std::string>{"parameters.json"}) << c.path;
    EXPECT_TRUE(std::filesystem::is_empty(other));
  }
}

// The old content is longer than the new: writing the two bytes "{}" over 1000 without emptying
// the file would leave 998 of them behind.
TEST_F(ElevatedMode, ExistingResultFileIsEmptiedFirst) {
  ASSERT_TRUE(os::WriteWholeFile(result, std::string(1000, 'x'), 0644).has_value());
  ASSERT_TRUE(elevator::runElevated(Line("t.ok")));
  EXPECT_EQ(ReadFileBytes(result), "{}");
}

TEST_F(ElevatedMode, WordsAfterTheFourthAreIgnored) {
  auto words = Line("t.ok");
  // This escape would stop the run in any of the three path words, so success shows that the
  // further words are not even unescaped.
  words.push_back("%zz");
  words.push_back("more");
  ASSERT_TRUE(elevator::runElevated(words));
  EXPECT_EQ(ReadFileBytes(result), "{}");
}

// A path word that cannot be unescaped stops the process before any file is
// touched, whichever of the three it is.
TEST_F(ElevatedMode, BadEscapeStopsWithoutFiles) {
  for (std::size_t word = 3; word <= 5; ++word) {
    auto words = Line("t.fail");
    words[word] = "C%3A%5Cx%zz.json";
    // The message quotes only the offending escape, not the whole path.
    EXPECT_EQ(FaultOf(words), "invalid URL escape \"%zz\"");
    EXPECT_EQ(Names(dir), std::set<std::string>{"parameters.json"});
  }
  auto words = Line("t.ok");
  // Here a valid path is followed by an escape cut off at the end of the word, so the good part
  // before it must not be used either.
  words[4] += "%5";
  EXPECT_EQ(FaultOf(words), "invalid URL escape \"%5\"");
  EXPECT_EQ(Names(dir), std::set<std::string>{"parameters.json"});
}

// A hand-made command line without all four words has no error file to
// report to: it stops with a message.
TEST_F(ElevatedMode, TooFewWordsStop) {
  const auto full = Line("t.ok");
  // Runs from two words, the program and "elevated", to five, where only the error path is absent.
  // With a single word the line would not be an elevated one.
  for (std::size_t n = 2; n < full.size(); ++n) {
    const std::vector<std::string> words(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(FaultOf(words), "elevated: expected a function name and the parameters, result and error paths") << n;
  }
  EXPECT_EQ(Names(dir), std::set<std::string>{"parameters.json"});
}

}  // namespace
