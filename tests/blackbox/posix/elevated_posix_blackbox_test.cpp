// The elevated instance as root against a caller who prepared its command
// line: it must write only into the one private directory of the call, never
// through a link, and never wait on what the parameters path names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "elevator/escape.h"
#include "support/corpora.h"
#include "support/spawn.h"
#include "support/tempdir.h"
#include "support/unix_posix.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr char kInstall[] = "tolvane-runas/windows.doInstall";
constexpr char kPrecious[] = "precious";

std::string Word(const std::string& path) { return elevator::QueryEscape(path); }

class ElevatedAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path().string();
    secret = root + "/secret";
    fs::create_directory(secret);
    ::chmod(secret.c_str(), 0700);
  }

  // A private exchange directory as the caller makes it.
  std::string Private(const std::string& name) const {
    const std::string dir = root + "/" + name;
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
  }

  // A root-only file that the instance must never touch.
  std::string Victim(const std::string& path) const {
    std::ofstream(path) << kPrecious;
    ::chmod(path.c_str(), 0600);
    return path;
  }

  Ran Elevated(const std::string& params, const std::string& result, const std::string& error) const {
    return RunToEnd({ExecutableUnderTest(), "elevated", kInstall, Word(params), Word(result), Word(error)}, {}, false);
  }

  TempDir tmp;
  std::string root, secret;
};

// A document that is not a record makes doInstall fail without touching the
// machine, so every case below has the instance write its error file.
TEST_F(ElevatedAttack, NoFileIsWrittenThroughALink) {
  struct Case {
    const char* name;
    // Prepares the three paths and the victim file; returns {params,
    // result, error, victim}.
    std::function<std::array<std::string, 4>()> prepare;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"error path in a linked directory, parameters in a private one",
       [&] {
         const std::string p = Private("tolvane-runas-1");
         std::ofstream(p + "/parameters.json") << "[]";
         fs::create_directory_symlink(secret, root + "/tolvane-runas-2");
         return std::array<std::string, 4>{p + "/parameters.json", p + "/result.json",
                                           root + "/tolvane-runas-2/error.txt", Victim(secret + "/error.txt")};
       },
       2, "elevated: the result and error files must be in the directory of the parameters file\n"},
      {"all three paths through a linked directory",
       [&] {
         std::ofstream(secret + "/parameters.json") << "[]";
         const std::string l = root + "/tolvane-runas-3";
         fs::create_directory_symlink(secret, l);
         return std::array<std::string, 4>{l + "/parameters.json", l + "/result.json", l + "/error.txt",
                                           Victim(secret + "/error.txt")};
       },
       2, "elevated: unsafe directory " + root + "/tolvane-runas-3: it is a symbolic link\n"},
      {"a link higher up the path",
       [&] {
         fs::create_directories(secret + "/tolvane-runas-4");
         std::ofstream(secret + "/tolvane-runas-4/parameters.json") << "[]";
         fs::create_directory_symlink(secret, root + "/up");
         const std::string d = root + "/up/tolvane-runas-4";
         return std::array<std::string, 4>{d + "/parameters.json", d + "/result.json", d + "/error.txt",
                                           Victim(secret + "/tolvane-runas-4/error.txt")};
       },
       2, "elevated: unsafe directory " + root + "/up: it is a symbolic link\n"},
      {"a hard link at the error file's name",
       [&] {
         const std::string p = Private("tolvane-runas-5");
         std::ofstream(p + "/parameters.json") << "[]";
         const std::string victim = Victim(secret + "/victim");
         fs::create_hard_link(victim, p + "/error.txt");
         return std::array<std::string, 4>{p + "/parameters.json", p + "/result.json", p + "/error.txt", victim};
       },
       0, ""},
      {"an exchange directory that others may write",
       [&] {
         const std::string p = Private("tolvane-runas-6");
         ::chmod(p.c_str(), 0777);
         std::ofstream(p + "/parameters.json") << "[]";
         return std::array<std::string, 4>{p + "/parameters.json", p + "/result.json", p + "/error.txt",
                                           Victim(secret + "/error.txt")};
       },
       2, "elevated: unsafe directory " + root + "/tolvane-runas-6: writable by group or others\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [params, result, error, victim] = c.prepare();
    const Ran r = Elevated(params, result, error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ReadFileBytes(victim), kPrecious);
    struct stat st{};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (c.status == 0) {
      EXPECT_EQ(ReadFileBytes(error), "json: cannot decode array into a record");
    }
    fs::remove(victim);
  }
}

// A FIFO as the parameters file would block an open for reading until a
// writer comes: the instance refuses it at once and reports through the
// error file.
TEST_F(ElevatedAttack, FifoAsParametersIsRefused) {
  const std::string p = Private("tolvane-runas-7");
  ASSERT_EQ(::mkfifo((p + "/parameters.json").c_str(), 0600), 0);
  Child child({ExecutableUnderTest(), "elevated", kInstall, Word(p + "/parameters.json"), Word(p + "/result.json"),
               Word(p + "/error.txt")},
              {}, false);
  EXPECT_EQ(child.Wait(), 0) << "a status above 1000 means it hung and was killed";
  EXPECT_EQ(ReadFileBytes(p + "/error.txt"), "open " + p + "/parameters.json: not a regular file");
  EXPECT_FALSE(fs::exists(p + "/result.json"));
}

}  // namespace
