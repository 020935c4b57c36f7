// The DLL search rules on their own, on every build: a Windows image's
// import and delay-import tables read from its bytes (images made by
// support/pe_image.h), which imports count as found nowhere safe, and which
// PATH folders a started program keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "os/dll_search.h"
#include "support/pe_image.h"

namespace {

using testing_support::ImageLayout;
using testing_support::MakeImage;
using testing_support::PeBytes;
using testing_support::Put32;

util::Result<os::ImageImports> Read(const PeBytes& bytes) {
  return os::ReadImageImports([&](std::uint64_t at, std::span<std::byte> into) -> util::Result<void> {
    if (at > bytes.size() || into.size() > bytes.size() - at) return util::Fail("end of file");
    if (!into.empty()) std::memcpy(into.data(), bytes.data() + at, into.size());
    return {};
  });
}

using Names = std::vector<std::string>;

TEST(ReadImageImports, TablesOfImages) {
  const struct {
    const char* name;
    ImageLayout layout;
    Names dlls;
    std::uint16_t machine;
  } cases[] = {
      {"imports and delay imports, each name once", {true, {"KERNEL32.dll", "Foo.DLL"}, {"bar.dll", "kernel32.DLL"}},
       {"KERNEL32.dll", "Foo.DLL", "bar.dll"}, 0x8664},
      {"a 32-bit image with delay descriptors of the old form (addresses)",
       {false, {"user32.dll"}, {"tolvane-phantom.dll"}, true}, {"user32.dll", "tolvane-phantom.dll"}, 0x14c},
      {"no tables", {}, {}, 0x8664},
      {"the walk ends at a descriptor without a first thunk, as the loader's does",
       {.imports = {"a.dll", "b.dll", "c.dll"}, .zeroThunkAfter = 1}, {"a.dll"}, 0x8664},
  };
  for (const auto& c : cases) {
    const auto imports = Read(MakeImage(c.layout));
    ASSERT_TRUE(imports.has_value()) << c.name << ": " << imports.error().Message();
    EXPECT_TRUE(imports->portableExecutable) << c.name;
    EXPECT_EQ(imports->machine, c.machine) << c.name;
    EXPECT_EQ(imports->dlls, c.dlls) << c.name;
  }
}

TEST(ReadImageImports, FilesThatAreNoImage) {
  PeBytes script(64, std::byte{'#'});
  PeBytes mzOnly = MakeImage({.imports = {"a.dll"}});
  Put32(mzOnly, 0x40, 0x12345678);
  for (const PeBytes& bytes : {script, mzOnly, PeBytes{}}) {
    const auto imports = Read(bytes);
    ASSERT_TRUE(imports.has_value()) << imports.error().Message();
    EXPECT_FALSE(imports->portableExecutable);
    EXPECT_TRUE(imports->dlls.empty());
  }
}

TEST(ReadImageImports, TablesThatCannotBeRead) {
  const std::string prefix = "the program's import table cannot be read: ";
  const struct {
    const char* name;
    ImageLayout layout;
    std::string error;
  } cases[] = {
      {"an RVA outside every section", {.imports = {"a.dll"}, .importRva = 0x9000}, "RVA 36864 lies in no section"},
      {"a name without its end", {.imports = {"a.dll", "b.dll"}, .unendedLastName = true},
       "RVA 4199 lies in no section"},
      {"a name of 300 bytes", {.imports = {std::string(300, 'x')}}, "a DLL name of more than 255 bytes"},
      {"a section cut short in the file", {.imports = {"a.dll", "b.dll"}, .cutSectionTo = 30}, "a short read at 604"},
  };
  for (const auto& c : cases) {
    const auto imports = Read(MakeImage(c.layout));
    ASSERT_FALSE(imports.has_value()) << c.name;
    EXPECT_EQ(imports.error().Message(), prefix + c.error) << c.name;
  }
}

TEST(IsApiSetName, Prefixes) {
  EXPECT_TRUE(os::IsApiSetName("api-ms-win-core-synch-l1-2-0.dll"));
  EXPECT_TRUE(os::IsApiSetName("API-MS-Win-Crt-Runtime-l1-1-0.dll"));
  EXPECT_TRUE(os::IsApiSetName("ext-ms-win-ntuser-window-l1-1-0.dll"));
  EXPECT_FALSE(os::IsApiSetName("apiset.dll"));
  EXPECT_FALSE(os::IsApiSetName("kernel32.dll"));
  EXPECT_FALSE(os::IsApiSetName("api"));
  EXPECT_FALSE(os::IsApiSetName(""));
}

// A name that is a path is never looked up: the loader takes it against
// the current directory.
TEST(FirstUnsafeImport, NamesAndPaths) {
  const std::set<std::string> safe = {"kernel32.dll", "version.dll", "own.dll"};
  const struct {
    Names dlls;
    std::optional<std::string> unsafe;
    Names asked;
  } cases[] = {
      {{"kernel32.dll", "version.dll"}, std::nullopt, {"kernel32.dll", "version.dll"}},
      {{"kernel32.dll", "tolvane-phantom.dll", "own.dll"}, "tolvane-phantom.dll", {"kernel32.dll", "tolvane-phantom.dll"}},
      {{"..\\x.dll"}, "..\\x.dll", {}},
      {{"C:x.dll"}, "C:x.dll", {}},
      {{"sub/x.dll", "kernel32.dll"}, "sub/x.dll", {}},
      {{"C:\\Windows\\System32\\kernel32.dll"}, "C:\\Windows\\System32\\kernel32.dll", {}},
      {{""}, "", {}},
      {{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Names asked;
    const auto unsafe = os::FirstUnsafeImport(c.dlls, [&](std::string_view dll) {
      asked.emplace_back(dll);
      return safe.contains(std::string(dll));
    });
    EXPECT_EQ(unsafe, c.unsafe);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(FilterSearchPath, OnlyProtectedDriveFolders) {
  const std::set<std::string> protectedFolders = {"C:\\Windows\\system32", "C:\\Program Files\\Git\\cmd", "C:\\Windows"};
  const struct {
    std::string value;
    std::string kept;
    Names asked;
  } cases[] = {
      {"C:\\Windows\\system32;C:\\Users\\u\\bin;;\"C:\\Program Files\\Git\\cmd\";.;bin;\\\\server\\share;\\rooted;C:rel;"
       "D:/tools;C:\\Windows",
       "C:\\Windows\\system32;C:\\Program Files\\Git\\cmd;C:\\Windows",
       {"C:\\Windows\\system32", "C:\\Users\\u\\bin", "C:\\Program Files\\Git\\cmd", "D:/tools", "C:\\Windows"}},
      {"", "", {}},
      {";;", "", {}},
      {"C:\\Python39", "", {"C:\\Python39"}},
      {"\\\\?\\C:\\Windows;\\\\.\\pipe\\x;NUL", "", {}},
  };
  for (const auto& c : cases) {
    Names asked;
    const std::string kept = os::FilterSearchPath(c.value, [&](const std::string& folder) {
      asked.push_back(folder);
      return protectedFolders.contains(folder);
    });
    EXPECT_EQ(kept, c.kept) << c.value;
    EXPECT_EQ(asked, c.asked) << c.value;
  }
}

}  // namespace
