// The DLL search rules on their own, on every build: a Windows image's
// import and delay-import tables read from its bytes (images made here, one
// section holding the tables and the names), which imports count as found
// nowhere safe, and which PATH folders a started program keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "os/dll_search.h"

namespace {

using Bytes = std::vector<std::byte>;

struct ImageSpec {
  bool pe32plus = true;
  std::vector<std::string> imports;
  std::vector<std::string> delays;
  bool oldDelays = false;           // names by address (attribute bit 0 clear)
  std::uint32_t importRva = 0;      // 0: where the descriptors are made
  std::size_t cutSectionTo = 0;     // 0: the whole section is in the file
  bool unendedLastName = false;     // the last name runs to the section's end
  int zeroThunkAfter = -1;          // the descriptor at this index has no first thunk
};

constexpr std::uint32_t kSectionRva = 0x1000;
constexpr std::uint32_t kSectionOffset = 0x200;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = std::byte(v & 0xFF);
  b[at + 1] = std::byte(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::byte((v >> (8 * i)) & 0xFF);
}
void put64(Bytes& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

Bytes MakeImage(const ImageSpec& spec) {
  const std::uint64_t imageBase = spec.pe32plus ? 0x140000000 : 0x400000;
  // The section: import descriptors (and the empty one), delay descriptors
  // (and the empty one), then the names.
  Bytes section(20 * (spec.imports.size() + 1) + 32 * (spec.delays.size() + 1));
  std::vector<std::uint32_t> importNames, delayNames;
  auto addName = [&](const std::string& name, bool last) {
    const std::uint32_t rva = kSectionRva + static_cast<std::uint32_t>(section.size());
    for (char c : name) section.push_back(std::byte(c));
    if (!(last && spec.unendedLastName)) section.push_back(std::byte{0});
    return rva;
  };
  for (std::size_t i = 0; i < spec.imports.size(); ++i) {
    importNames.push_back(addName(spec.imports[i], spec.delays.empty() && i + 1 == spec.imports.size()));
  }
  for (std::size_t i = 0; i < spec.delays.size(); ++i) delayNames.push_back(addName(spec.delays[i], i + 1 == spec.delays.size()));
  for (std::size_t i = 0; i < spec.imports.size(); ++i) {
    put32(section, 20 * i + 12, importNames[i]);
    put32(section, 20 * i + 16, static_cast<int>(i) == spec.zeroThunkAfter ? 0 : kSectionRva);
  }
  const std::size_t delaysAt = 20 * (spec.imports.size() + 1);
  for (std::size_t i = 0; i < spec.delays.size(); ++i) {
    put32(section, delaysAt + 32 * i, spec.oldDelays ? 0 : 1);
    const std::uint64_t name = spec.oldDelays ? imageBase + delayNames[i] : delayNames[i];
    put32(section, delaysAt + 32 * i + 4, static_cast<std::uint32_t>(name));
  }

  const std::size_t optionalSize = spec.pe32plus ? 0xF0 : 0xE0;
  Bytes image(kSectionOffset + section.size());
  put16(image, 0, 0x5A4D);
  put32(image, 0x3C, 0x40);
  put32(image, 0x40, 0x00004550);
  put16(image, 0x44, spec.pe32plus ? 0x8664 : 0x14c);
  put16(image, 0x46, 1);
  put16(image, 0x54, static_cast<std::uint16_t>(optionalSize));
  const std::size_t opt = 0x58;
  put16(image, opt, spec.pe32plus ? 0x20b : 0x10b);
  if (spec.pe32plus) {
    put64(image, opt + 24, imageBase);
  } else {
    put32(image, opt + 28, static_cast<std::uint32_t>(imageBase));
  }
  put32(image, opt + 60, kSectionOffset);
  const std::size_t dirs = opt + (spec.pe32plus ? 112 : 96);
  put32(image, opt + (spec.pe32plus ? 108 : 92), 16);
  if (!spec.imports.empty()) {
    put32(image, dirs + 8, spec.importRva != 0 ? spec.importRva : kSectionRva);
    put32(image, dirs + 12, static_cast<std::uint32_t>(20 * (spec.imports.size() + 1)));
  }
  if (!spec.delays.empty()) {
    put32(image, dirs + 8 * 13, kSectionRva + static_cast<std::uint32_t>(delaysAt));
    put32(image, dirs + 8 * 13 + 4, static_cast<std::uint32_t>(32 * (spec.delays.size() + 1)));
  }
  const std::size_t header = opt + optionalSize;
  put32(image, header + 8, static_cast<std::uint32_t>(section.size()));
  put32(image, header + 12, kSectionRva);
  put32(image, header + 16, static_cast<std::uint32_t>(section.size()));
  put32(image, header + 20, kSectionOffset);
  std::memcpy(image.data() + kSectionOffset, section.data(), section.size());
  if (spec.cutSectionTo != 0) image.resize(kSectionOffset + spec.cutSectionTo);
  return image;
}

util::Result<os::ImageImports> Read(const Bytes& bytes) {
  return os::ReadImageImports([&](std::uint64_t at, std::span<std::byte> into) -> util::Result<void> {
    if (at > bytes.size() || into.size() > bytes.size() - at) return util::Fail("end of file");
    std::memcpy(into.data(), bytes.data() + at, into.size());
    return {};
  });
}

using Names = std::vector<std::string>;

TEST(ReadImageImports, TablesOfImages) {
  const struct {
    const char* name;
    ImageSpec spec;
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
    const auto imports = Read(MakeImage(c.spec));
    ASSERT_TRUE(imports.has_value()) << c.name << ": " << imports.error().Message();
    EXPECT_TRUE(imports->portableExecutable) << c.name;
    EXPECT_EQ(imports->machine, c.machine) << c.name;
    EXPECT_EQ(imports->dlls, c.dlls) << c.name;
  }
}

TEST(ReadImageImports, FilesThatAreNoImage) {
  Bytes script(64, std::byte{'#'});
  Bytes mzOnly = MakeImage({.imports = {"a.dll"}});
  put32(mzOnly, 0x40, 0x12345678);
  for (const Bytes& bytes : {script, mzOnly, Bytes{}}) {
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
    ImageSpec spec;
    std::string error;
  } cases[] = {
      {"an RVA outside every section", {.imports = {"a.dll"}, .importRva = 0x9000}, "RVA 36864 lies in no section"},
      {"a name without its end", {.imports = {"a.dll", "b.dll"}, .unendedLastName = true},
       "RVA 4199 lies in no section"},
      {"a name of 300 bytes", {.imports = {std::string(300, 'x')}}, "a DLL name of more than 255 bytes"},
      {"a section cut short in the file", {.imports = {"a.dll", "b.dll"}, .cutSectionTo = 30}, "a short read at 604"},
  };
  for (const auto& c : cases) {
    const auto imports = Read(MakeImage(c.spec));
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
