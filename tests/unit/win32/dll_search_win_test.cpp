// No DLL that a caller put into the working directory they name, or into a
// folder of PATH, loads into a program the service starts. The loader
// searches both after the program's folder and the system folders, for the
// imports as for a LoadLibraryW of a bare name. tolvane-phantom.dll is held
// by no system: the signed phantom_importer imports it, the signed
// phantom_loader loads it by name; it leaves a mark beside itself when it
// loads. The test drives the run handler's own verification step, the
// environment it gives a program and the launcher, as a run does. Under
// Wine every folder of the test is a user's (Wine reports its Unix owner).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/dll_search.h"
#include "os/file.h"
#include "os/image.h"
#include "os/launch.h"
#include "os/win32/wide_win.h"
#include "server/environ.h"
#include "server/run_handler.h"
#include "support/corpora.h"
#include "support/env.h"
#include "support/held_directory.h"
#include "support/pe_image.h"
#include "support/sign_fixtures.h"
#include "support/spawn.h"
#include "support/start_as_run_win.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr char kMark[] = "tolvane-phantom-loaded";
constexpr char kRefusal[] =
    "verify executable sign: the program imports tolvane-phantom.dll, which is neither in the system folders nor "
    "beside the program in a folder that only administrators can change (the working directory and PATH would be "
    "searched for it)";

class PhantomDll : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string unavailable = BuiltInSigningUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    if (!fs::exists(HostPath(TOLVANE_PHANTOM_IMPORTER) + ".sign")) {
      GTEST_SKIP() << "the sample programs are signed only for the build's own development certificate";
    }
    // The user's signed programs in a folder of theirs; the DLL in the
    // folder they will name as the working directory, and in one of PATH.
    for (const char* program : {TOLVANE_PHANTOM_IMPORTER, TOLVANE_PHANTOM_LOADER}) {
      const fs::path from(HostPath(program));
      fs::copy_file(from, programs_.path() / from.filename());
      fs::copy_file(from.string() + ".sign", programs_.path() / (from.filename().string() + ".sign"));
    }
    fs::copy_file(HostPath(TOLVANE_PHANTOM_DLL), working_.path() / "tolvane-phantom.dll");
    fs::copy_file(HostPath(TOLVANE_PHANTOM_DLL), searched_.path() / "tolvane-phantom.dll");
    ASSERT_TRUE(os::PrepareProgramCopies(testing_support::HeldTestDirectory(service_.path())).has_value());
  }

  std::string Importer() const { return (programs_.path() / "phantom_importer.exe").string(); }
  std::string Loader() const { return (programs_.path() / "phantom_loader.exe").string(); }
  bool Marked() const {
    return fs::exists(working_.path() / kMark) || fs::exists(searched_.path() / kMark) ||
           fs::exists(programs_.path() / kMark);
  }

  // The environment of a run, as the run handler makes it, from the
  // service's own with `path` as its PATH.
  static std::vector<std::string> Environment(const std::string& path, bool protect) {
    const ScopedEnv env("PATH", path);
    std::vector<std::string> complete = server::CompleteEnvironment(
        os::CurrentEnvironment(), {os::EnvironmentNamesFoldCase(), os::SystemRootForChildren()});
    return protect ? os::ProtectSearchPath(std::move(complete)) : complete;
  }

  // Starts `image` (or, when invalid, `program` by its path) in `workingDir`.
  Ran Start(const std::string& program, os::NativeHandle image, const std::string& workingDir,
            const std::vector<std::string>& env) {
    os::LaunchOptions o;
    o.path = program;
    o.image = image;
    o.args = {program};
    o.workingDir = workingDir;
    o.env = env;
    return StartAsRun(std::move(o), (output_.path() / ("out" + std::to_string(runs_++))).string());
  }

  server::VerifiedProgram Verify(const std::string& program) {
    auto file = os::File::OpenProgram(program);
    EXPECT_TRUE(file.has_value()) << file.error().Message();
    if (!file) return {util::Fail("not opened"), std::nullopt};
    return server::verifyProgram(*file, [] { return false; });
  }

  std::string Working() const { return working_.path().string(); }
  std::string Searched() const { return searched_.path().string(); }

  TempDir programs_, working_, searched_, service_, output_;
  int runs_ = 0;
};

// The attack works in this test's world: started directly in the folder
// the caller names, the importer takes the DLL from there.
TEST_F(PhantomDll, ControlTheImportLoadsFromTheWorkingDirectory) {
  const Ran ran = Start(Importer(), os::HandleTraits::Invalid(), Working(), Environment("", false));
  EXPECT_EQ(ran.exitCode, 0u);
  EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), "4242");
  EXPECT_TRUE(fs::exists(working_.path() / kMark));
}

// The service's verification refuses the importer, naming the DLL: no copy
// of it is left to start, and nothing loads.
TEST_F(PhantomDll, AProgramImportingADllOfNoSystemIsRefused) {
  server::VerifiedProgram verified = Verify(Importer());
  ASSERT_FALSE(verified.image.has_value());
  EXPECT_EQ(verified.image.error().Message(), kRefusal);
  EXPECT_TRUE(verified.digest.has_value()) << "the signature was checked first";
  EXPECT_TRUE(fs::is_empty(service_.path() / "programs"));
  EXPECT_FALSE(Marked());
}

// The loader imports only system DLLs and runs; a PATH folder of the
// user's is not in the PATH the program gets, so its bare-name load finds
// nothing. The control: with the PATH as it was, the same start loads the
// DLL from that folder.
TEST_F(PhantomDll, APathFolderOfTheUsersIsNotSearched) {
  server::VerifiedProgram verified = Verify(Loader());
  ASSERT_TRUE(verified.image.has_value()) << verified.image.error().Message();
  const std::string path = Searched() + ";" + os::win32::FromWide(fs::temp_directory_path().wstring());
  const std::vector<std::string> env = Environment(path, true);
  const Ran ran = Start(Loader(), verified.image->Handle(), programs_.path().string(), env);
  EXPECT_EQ(ran.exitCode, 0u);
  EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), "absent") << ran.out;
  EXPECT_EQ(ran.out.find(Searched()), std::string::npos) << ran.out;
  EXPECT_FALSE(Marked());

  const Ran control = Start(Loader(), verified.image->Handle(), programs_.path().string(), Environment(path, false));
  EXPECT_EQ(control.out.substr(0, control.out.find('\n')), "4242") << control.out;
  EXPECT_TRUE(fs::exists(searched_.path() / kMark));
}

// What the built programs name, read back from their files (sorted).
TEST(ImageImports, OfTheBuiltPrograms) {
  const struct {
    const char* program;
    std::vector<std::string> dlls;
  } cases[] = {
      {TOLVANE_PHANTOM_IMPORTER, {"KERNEL32.dll", "msvcrt.dll", "tolvane-phantom.dll"}},
      {TOLVANE_PHANTOM_LOADER, {"KERNEL32.dll", "msvcrt.dll"}},
      {TOLVANE_PHANTOM_DLL, {"KERNEL32.dll", "msvcrt.dll"}},
  };
  for (const auto& c : cases) {
    const Bytes bytes = ReadBytes(HostPath(c.program));
    const auto imports = os::ReadImageImports([&](std::uint64_t at, std::span<std::byte> into) -> util::Result<void> {
      if (at + into.size() > bytes.size()) return util::Fail("end of file");
      if (!into.empty()) std::memcpy(into.data(), bytes.data() + at, into.size());
      return {};
    });
    ASSERT_TRUE(imports.has_value()) << imports.error().Message();
    EXPECT_TRUE(imports->portableExecutable);
    EXPECT_EQ(imports->machine, 0x8664);
    // In the linker's order, which the test does not fix.
    std::vector<std::string> dlls = imports->dlls;
    std::sort(dlls.begin(), dlls.end());
    EXPECT_EQ(dlls, c.dlls) << c.program;
  }
}

std::string WindowsFolder() {
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemWindowsDirectoryW(folder, MAX_PATH);
  return n > 0 && n < MAX_PATH ? os::win32::FromWide(std::wstring(folder, n)) : std::string();
}

void WriteImage(const fs::path& path, const testing_support::ImageLayout& layout) {
  const testing_support::PeBytes bytes = testing_support::MakeImage(layout);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Where each name counts as found, as this system answers: a file of the
// system directory or of the Windows folder (a name without an extension
// gets ".dll"), an API set the system implements, and, in place only, the
// program's own folder, whose DLLs' imports are judged in turn. Images
// made by the test, judged through an open handle as the run's image is.
TEST(RequireSafeImportsOf, WhereEachNameIsFound) {
  TempDir dir;
  const std::string windowsDll = "tolvane-windows-folder-test.dll";
  const fs::path inWindows = fs::path(*os::win32::ToWide(WindowsFolder())) / windowsDll;
  WriteImage(inWindows, {});
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove(path); }
  } removeLater{inWindows};
  WriteImage(dir.path() / "own.dll", {.imports = {"kernel32.dll"}});
  WriteImage(dir.path() / "deep.dll", {.imports = {"own.dll", "tolvane-missing.dll"}});
  const std::string refusedTail =
      ", which is neither in the system folders nor beside the program in a folder that only administrators can "
      "change (the working directory and PATH would be searched for it)";
  const struct {
    const char* name;
    std::vector<std::string> imports, delays;
    bool inPlace;
    std::string error;  // empty: accepted
  } cases[] = {
      {"system DLLs, one without its extension", {"KERNEL32.dll", "version.dll", "ntdll"}, {"advapi32.dll"}, false, ""},
      {"a DLL of the Windows folder", {windowsDll}, {}, false, ""},
      {"an API set the system implements", {"api-ms-win-crt-runtime-l1-1-0.dll"}, {}, false, ""},
      {"an API set nobody implements", {"api-ms-win-tolvane-none-l1-1-0.dll"}, {}, false,
       "the program imports api-ms-win-tolvane-none-l1-1-0.dll" + refusedTail},
      {"a DLL of no system, delay-loaded", {"kernel32.dll"}, {"tolvane-phantom.dll"}, false,
       "the program imports tolvane-phantom.dll" + refusedTail},
      {"its own DLL, in place", {"kernel32.dll", "own.dll"}, {}, true, ""},
      {"its own DLL, from a copy", {"kernel32.dll", "own.dll"}, {}, false, "the program imports own.dll" + refusedTail},
      {"its own DLL that imports a DLL of no system", {"deep.dll"}, {}, true,
       "the program's deep.dll imports tolvane-missing.dll" + refusedTail},
      {"a name that is a path", {"..\\own.dll"}, {}, true, "the program imports ..\\own.dll" + refusedTail},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path program = dir.path() / ("program-" + std::to_string(n++) + ".exe");
    WriteImage(program, {.imports = c.imports, .delays = c.delays});
    const os::OwnedHandle h(CreateFileW(program.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(h) << c.name;
    const util::Result<void> judged = os::RequireSafeImportsOf(h.get(), c.inPlace);
    if (c.error.empty()) {
      EXPECT_TRUE(judged.has_value()) << c.name << ": " << judged.error().Message();
    } else {
      ASSERT_FALSE(judged.has_value()) << c.name;
      EXPECT_EQ(judged.error().Message(), c.error) << c.name;
    }
  }
}

}  // namespace
