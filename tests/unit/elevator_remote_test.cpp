// callRunnerRemote and Call: the exchange through a private temporary
// directory with an instance of the real executable (or of the test
// fixture), started without raising rights through a test launcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "elevator/callable.h"
#include "elevator/escape.h"
#include "fixtures/records.h"
#include "os/system_error.h"
#include "os/process.h"
#include "os/tempfiles.h"
#include "support/corpora.h"
#include "support/env.h"
#include "support/spawn.h"
#include "support/tempdir.h"
#include "util/cmdline.h"
#include "util/fault.h"

namespace {

using elevator::Empty;
using testing_support::ElevatedFixture;
using testing_support::ExecutableUnderTest;
using testing_support::ReadFileBytes;
using testing_support::ScopedEnv;

std::set<std::string> Names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

std::string Join(const std::filesystem::path& dir, const std::string& name) { return (dir / name).string(); }

// What the launcher saw of one call.
struct Seen {
  os::ElevationRequest request;
  std::vector<std::string> words;         // the parameters, split and unescaped
  std::set<std::string> filesAtLaunch;    // the directory's content at the start
  std::string parametersAtLaunch;         // the parameters file's content
  std::filesystem::path directory;        // the temporary directory
};

class Remote : public ::testing::Test {
 protected:
  void SetUp() override {
    elevator::Init();
    base = tmp.path() / "temp";
    std::filesystem::create_directory(base);
    UseTempBase(base);
  }
  void TearDown() override { elevator::Init(); }

  void UseTempBase(const std::filesystem::path& dir) {
    tmpdir.emplace("TMPDIR", dir.string());
    tmpWin.emplace("TMP", dir.string());
  }

  // A system that runs `executable` without raising rights, after `before`
  // had its say (writing files, say); `exitCode` replaces the instance's
  // status when set (and then nothing is started).
  elevator::RemoteSystem TestSystem(const std::string& executable, std::optional<std::uint32_t> exitCode = std::nullopt,
                              std::function<void(const Seen&)> before = nullptr) {
    elevator::RemoteSystem system = elevator::ProductRemoteSystem();
    system.isAdmin = [] { return false; };
    system.executable = [executable] { return executable; };
    system.launch = [this, exitCode, before](const os::ElevationRequest& r) -> util::Result<std::uint32_t> {
      Seen s;
      s.request = r;
      s.words = util::SplitCommandLine(r.parameters);
      for (std::size_t i = 2; i < s.words.size(); ++i) s.words[i] = elevator::QueryUnescape(s.words[i]).value_or("?");
      if (s.words.size() == 5) {
        s.directory = std::filesystem::path(s.words[2]).parent_path();
        s.filesAtLaunch = Names(s.directory);
        s.parametersAtLaunch = ReadFileBytes(s.words[2]);
      }
      seen.push_back(s);
      if (before) before(s);
      if (exitCode) return *exitCode;
      return static_cast<std::uint32_t>(testing_support::SpawnCommandLine(r.file, r.parameters).status);
    };
    return system;
  }

  // The checks that hold for every call that started an instance.
  void ExpectOneCleanLaunch(const std::string& executable, const std::string& funcName, const std::string& argument) {
    ASSERT_EQ(seen.size(), 1u);
    const Seen& s = seen[0];
    EXPECT_EQ(s.request.verb, "runas");
    EXPECT_EQ(s.request.file, executable);
    EXPECT_EQ(s.request.directory, os::SystemDirectory().value_or("?"));
    ASSERT_EQ(s.words.size(), 5u) << s.request.parameters;
    EXPECT_EQ(s.words[0], "elevated");
    EXPECT_EQ(s.words[1], funcName);
    EXPECT_EQ(s.directory.parent_path(), base);
    const std::string name = s.directory.filename().string();
    ASSERT_EQ(name.rfind("tolvane-runas-", 0), 0u) << name;
    const std::string number = name.substr(14);
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_TRUE(number == "0" || number[0] != '0') << name;
    EXPECT_LE(std::stoull(number), 0xFFFFFFFFull);
    EXPECT_EQ(s.words[2], Join(s.directory, "parameters.json"));
    EXPECT_EQ(s.words[3], Join(s.directory, "result.json"));
    EXPECT_EQ(s.words[4], Join(s.directory, "error.txt"));
    EXPECT_EQ(s.filesAtLaunch, std::set<std::string>{"parameters.json"});
    EXPECT_EQ(s.parametersAtLaunch, argument);
    // Gone with everything in it.
    EXPECT_FALSE(std::filesystem::exists(s.directory));
    EXPECT_TRUE(Names(base).empty());
  }

  testing_support::TempDir tmp;
  std::filesystem::path base;
  std::optional<ScopedEnv> tmpdir, tmpWin;
  std::vector<Seen> seen;
};

// The outcomes of real instances, one case per way the exchange can end.
TEST_F(Remote, OutcomesOfRealInstances) {
  const std::string real = ExecutableUnderTest();
  const std::string fixtureExe = ElevatedFixture();
  const std::string cwd = os::CurrentDirectory().value_or("?");
  const struct {
    std::string executable;
    std::string funcName;
    std::string argument;
    bool ok;
    std::string expected;  // the result bytes or the error message
  } cases[] = {
      // The product's two functions change the machine: reached with a
      // document that is not a record, they do not run.
      {real, "tolvane-runas/windows.doUninstall", "[]", false, "json: cannot decode array into a record"},
      {real, "tolvane-runas/windows.doNothing", "{}", false, "unknown function tolvane-runas/windows.doNothing"},
      {real, "tolvane-runas/windows.doInstall", "[]", false, "json: cannot decode array into a record"},
      {fixtureExe, fixture::kEmpty, "{}", true, "{}"},
      {fixtureExe, fixture::kEcho, R"({"text":"a b \"c\" \u00e9 %41+","number":21})", true,
       *elevator::EncodeRecord(fixture::EchoResult{"a b \"c\" \xC3\xA9 %41+", 42, cwd})},
      {fixtureExe, fixture::kFail, R"({"message":"stop service: access is denied"})", false,
       "stop service: access is denied"},
      // An empty error file is a failure with an empty message.
      {fixtureExe, fixture::kFail, R"({"message":""})", false, ""},
      // An instance that ends with a status other than 0 and no files.
      {fixtureExe, fixture::kExit, R"({"status":3})", false, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.funcName + " " + c.argument);
    seen.clear();
    const elevator::RemoteSystem system(TestSystem(c.executable));
    const auto out = elevator::callRunnerRemote(system, c.funcName, c.argument);
    ASSERT_EQ(out.has_value(), c.ok) << (out ? *out : out.error().Message());
    EXPECT_EQ(out ? *out : out.error().Message(), c.expected);
    ExpectOneCleanLaunch(c.executable, c.funcName, c.argument);
  }
}

// Status 0 without either file: the read error of the result file, as it
// is (with its system code).
TEST_F(Remote, StatusZeroWithoutFilesGivesTheReadError) {
  const elevator::RemoteSystem system(TestSystem(ElevatedFixture()));
  const auto out = elevator::callRunnerRemote(system, fixture::kExit, R"({"status":0})");
  ASSERT_FALSE(out.has_value());
  ASSERT_EQ(seen.size(), 1u);
  const std::string start = "open " + seen[0].words[3] + ": ";
  EXPECT_EQ(out.error().Message().substr(0, start.size()), start) << out.error().Message();
  EXPECT_GT(out.error().Message().size(), start.size());
  EXPECT_TRUE(out.error().Code().has_value());
  ExpectOneCleanLaunch(ElevatedFixture(), fixture::kExit, R"({"status":0})");
}

// The order of the outcome: the error file first (whatever the status),
// then the result file when the status is 0, else "unknown".
TEST_F(Remote, OutcomeOrder) {
  const struct {
    bool writeResult;
    bool writeError;
    std::uint32_t status;
    bool ok;
    std::string expected;
  } cases[] = {
      {true, true, 0, false, "from the error file"},
      {false, true, 0, false, "from the error file"},
      {true, true, 7, false, "from the error file"},
      {true, false, 0, true, "{\"r\":1}"},
      {true, false, 7, false, "unknown"},
      {true, false, 259, false, "unknown"},
      {false, false, 1, false, "unknown"},
  };
  for (const auto& c : cases) {
    seen.clear();
    const elevator::RemoteSystem system(TestSystem("unused.exe", c.status, [&](const Seen& s) {
      if (c.writeResult) {
        ASSERT_TRUE(os::WriteWholeFile(s.words[3], "{\"r\":1}", 0644).has_value());
      }
      if (c.writeError) {
        ASSERT_TRUE(os::WriteWholeFile(s.words[4], "from the error file", 0644).has_value());
      }
    }));
    const auto out = elevator::callRunnerRemote(system, "tolvane-runas/tests.any", "{}");
    ASSERT_EQ(out.has_value(), c.ok);
    EXPECT_EQ(out ? *out : out.error().Message(), c.expected);
    ExpectOneCleanLaunch("unused.exe", "tolvane-runas/tests.any", "{}");
  }
}

// A temporary-files directory with a space in its path: the space travels
// as "+" and the elevated instance turns it back.
TEST_F(Remote, TemporaryPathWithASpace) {
  base = tmp.path() / "user name" / "Local Temp";
  std::filesystem::create_directories(base);
  UseTempBase(base);
  const elevator::RemoteSystem system(TestSystem(ElevatedFixture()));
  const auto out = elevator::callRunnerRemote(system, fixture::kEcho, R"({"text":"x","number":1})");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(elevator::DecodeRecord<fixture::EchoResult>(*out)->doubled, 2);
  ASSERT_EQ(seen.size(), 1u);
  const std::string& line = seen[0].request.parameters;
  EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 4) << line;
  EXPECT_NE(line.find("user+name"), std::string::npos) << line;
  EXPECT_NE(line.find("Local+Temp"), std::string::npos) << line;
  ExpectOneCleanLaunch(ElevatedFixture(), fixture::kEcho, R"({"text":"x","number":1})");
}

// With administrator rights the function runs here: no directory, no
// launch, and its error comes back unchanged.
TEST_F(Remote, AdministratorRunsTheFunctionHere) {
  elevator::Register<Empty, fixture::EchoResult>("tolvane-runas/tests.local", [](Empty*) {
    return util::Result<fixture::EchoResult>(fixture::EchoResult{"local", 0, ""});
  });
  elevator::Register<Empty, Empty>("tolvane-runas/tests.localFail", [](Empty*) -> util::Result<Empty> {
    return util::Fail(util::Error::Wrap("create service", util::Error::FromSystem(1073)));
  });
  elevator::RemoteSystem system = TestSystem(ElevatedFixture());
  system.isAdmin = [] { return true; };
  const auto ok = elevator::callRunnerRemote(system, "tolvane-runas/tests.local", "{}");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, R"({"text":"local","doubled":0,"directory":""})");
  const auto failed = elevator::callRunnerRemote(system, "tolvane-runas/tests.localFail", "{}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "create service: " + util::Error::FromSystem(1073).Message());
  EXPECT_EQ(failed.error().Code(), 1073u);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(Names(base).empty());
}

// A taken name is drawn again; a directory that was there already is never
// touched.
TEST_F(Remote, TakenNamesAreDrawnAgain) {
  std::filesystem::create_directory(base / "tolvane-runas-7");
  ASSERT_TRUE(os::WriteWholeFile(Join(base / "tolvane-runas-7", "result.json"), "planted", 0644).has_value());
  std::vector<std::uint32_t> draws{7, 7, 4294967295u};
  elevator::RemoteSystem system = TestSystem(ElevatedFixture());
  system.randomNumber = [&] {
    const std::uint32_t n = draws.front();
    draws.erase(draws.begin());
    return n;
  };
  const auto out = elevator::callRunnerRemote(system, fixture::kEmpty, "{}");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "{}");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].directory, base / "tolvane-runas-4294967295");
  EXPECT_FALSE(std::filesystem::exists(seen[0].directory));
  EXPECT_EQ(Names(base), std::set<std::string>{"tolvane-runas-7"});
  EXPECT_EQ(ReadFileBytes(Join(base / "tolvane-runas-7", "result.json")), "planted");
}

TEST_F(Remote, EveryNameTaken) {
  std::filesystem::create_directory(base / "tolvane-runas-7");
  int draws = 0;
  elevator::RemoteSystem system = TestSystem(ElevatedFixture());
  system.randomNumber = [&] {
    ++draws;
    return 7u;
  };
  const auto out = elevator::callRunnerRemote(system, fixture::kEmpty, "{}");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(),
            "mkdirtemp " + Join(base, "tolvane-runas-*") + ": 10000 names tried, all taken");
  EXPECT_EQ(draws, 10000);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(Names(base), std::set<std::string>{"tolvane-runas-7"});
}

TEST_F(Remote, MissingTemporaryDirectory) {
  const std::filesystem::path missing = base / "missing";
  UseTempBase(missing);
  elevator::RemoteSystem system = TestSystem(ElevatedFixture());
  system.randomNumber = [] { return 12u; };
  const auto out = elevator::callRunnerRemote(system, fixture::kEmpty, "{}");
  ASSERT_FALSE(out.has_value());
  const std::string start = "mkdir " + Join(missing, "tolvane-runas-12") + ": ";
  EXPECT_EQ(out.error().Message().substr(0, start.size()), start) << out.error().Message();
  EXPECT_TRUE(out.error().Code().has_value());
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(Names(base).empty());
}

// A text that the system cannot take (it holds a NUL) fails with its
// context; the directory is gone and nothing was started.
TEST_F(Remote, TextsWithNulCannotBeHandedOver) {
  const std::string invalid = os::InvalidArgument().Message();
  const struct {
    std::string executable;
    std::string funcName;
    std::string error;
  } cases[] = {
      {std::string("C:\\a\0b.exe", 10), "tolvane-runas/tests.any", "convert executable path to c-str: " + invalid},
      {"unused.exe", std::string("tolvane-runas/tests.a\0b", 23), "convert parameters to c-str: " + invalid},
  };
  for (const auto& c : cases) {
    seen.clear();
    const elevator::RemoteSystem system(TestSystem(c.executable, 0));
    const auto out = elevator::callRunnerRemote(system, c.funcName, "{}");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), c.error);
    ASSERT_NE(out.error().Cause(), nullptr);
    EXPECT_EQ(out.error().Cause()->Message(), invalid);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(Names(base).empty());
  }
}

// The launcher's error comes back unchanged, and a stop on the way (the
// prompt's library missing) still removes the directory.
TEST_F(Remote, LaunchFailures) {
  elevator::RemoteSystem system = TestSystem("unused.exe");
  std::filesystem::path directory;
  system.launch = [&](const os::ElevationRequest& r) -> util::Result<std::uint32_t> {
    directory = std::filesystem::path(*elevator::QueryUnescape(util::SplitCommandLine(r.parameters)[2])).parent_path();
    return util::Fail(util::Error::Wrap("syscall ShellExecuteEx", util::Error::FromSystem(1223)));
  };
  {
    const auto out = elevator::callRunnerRemote(system, "tolvane-runas/tests.any", "{}");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), "syscall ShellExecuteEx: " + util::Error::FromSystem(1223).Message());
    EXPECT_EQ(out.error().Code(), 1223u);
    EXPECT_FALSE(directory.empty());
    EXPECT_FALSE(std::filesystem::exists(directory));
  }
  system.launch = [](const os::ElevationRequest&) -> util::Result<std::uint32_t> {
    util::Stop("Failed to load shell32.dll: not found");
  };
  EXPECT_THROW((void)elevator::callRunnerRemote(system, "tolvane-runas/tests.any", "{}"), util::Fault);
  EXPECT_TRUE(Names(base).empty());
}

// Call: the record encoded, the remote call, the result decoded.
TEST_F(Remote, CallTravelsInRecords) {
  const elevator::RemoteSystem system(TestSystem(ElevatedFixture()));
  const elevator::Callable<fixture::EchoArgs, fixture::EchoResult> echo{fixture::kEcho};
  const auto out = echo.Call(fixture::EchoArgs{"tab\there \xE2\x98\xBA", 50}, system);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->text, "tab\there \xE2\x98\xBA");
  EXPECT_EQ(out->doubled, 100);
  EXPECT_EQ(out->directory, os::CurrentDirectory().value_or("?"));

  const elevator::Callable<fixture::FailArgs, Empty> fail{fixture::kFail};
  const auto failed = fail.Call(fixture::FailArgs{"no rights"}, system);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "no rights");

  // The real executable knows doInstall (a document that is not a record
  // keeps it from changing the machine).
  const elevator::RemoteSystem real(TestSystem(ExecutableUnderTest()));
  const auto installed = elevator::callRunnerRemote(real, "tolvane-runas/windows.doInstall", "[]");
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().Message(), "json: cannot decode array into a record");
  EXPECT_TRUE(Names(base).empty());
}

TEST_F(Remote, CallReportsAResultThatCannotBeDecoded) {
  const elevator::RemoteSystem system(TestSystem("unused.exe", 0, [](const Seen& s) {
    ASSERT_TRUE(os::WriteWholeFile(s.words[3], "[\"not a record\"]", 0644).has_value());
  }));
  const elevator::Callable<Empty, fixture::EchoResult> callable{"tolvane-runas/tests.any"};
  const auto out = callable.Call(Empty{}, system);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "json: cannot decode array into a record");
}

}  // namespace
