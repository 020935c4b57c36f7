// Windows images made by the tests: the DOS and PE headers, one section at
// RVA 0x1000 (file offset 0x200) that holds the import descriptors, the
// delay-import descriptors and the DLL names, for the readers of the import
// tables on every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testing_support {

using PeBytes = std::vector<std::byte>;

struct ImageLayout {
  bool pe32plus = true;
  std::vector<std::string> imports;
  std::vector<std::string> delays;
  bool oldDelays = false;           // names by address (attribute bit 0 clear)
  std::uint32_t importRva = 0;      // 0: where the descriptors are made
  std::size_t cutSectionTo = 0;     // 0: the whole section is in the file
  bool unendedLastName = false;     // the last name runs to the section's end
  int zeroThunkAfter = -1;          // the descriptor at this index has no first thunk
};

inline constexpr std::uint32_t kPeSectionRva = 0x1000;
inline constexpr std::uint32_t kPeSectionOffset = 0x200;

inline void Put16(PeBytes& b, std::size_t at, std::uint16_t v) {
  b[at] = std::byte(v & 0xFF);
  b[at + 1] = std::byte(v >> 8);
}
inline void Put32(PeBytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::byte((v >> (8 * i)) & 0xFF);
}
inline void Put64(PeBytes& b, std::size_t at, std::uint64_t v) {
  Put32(b, at, static_cast<std::uint32_t>(v));
  Put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

inline PeBytes MakeImage(const ImageLayout& layout) {
  const std::uint64_t imageBase = layout.pe32plus ? 0x140000000 : 0x400000;
  // The section: import descriptors (and the empty one), delay descriptors
  // (and the empty one), then the names.
  PeBytes section(20 * (layout.imports.size() + 1) + 32 * (layout.delays.size() + 1));
  std::vector<std::uint32_t> importNames, delayNames;
  auto addName = [&](const std::string& name, bool last) {
    const std::uint32_t rva = kPeSectionRva + static_cast<std::uint32_t>(section.size());
    for (char c : name) section.push_back(std::byte(c));
    if (!(last && layout.unendedLastName)) section.push_back(std::byte{0});
    return rva;
  };
  for (std::size_t i = 0; i < layout.imports.size(); ++i) {
    importNames.push_back(addName(layout.imports[i], layout.delays.empty() && i + 1 == layout.imports.size()));
  }
  for (std::size_t i = 0; i < layout.delays.size(); ++i) delayNames.push_back(addName(layout.delays[i], i + 1 == layout.delays.size()));
  for (std::size_t i = 0; i < layout.imports.size(); ++i) {
    Put32(section, 20 * i + 12, importNames[i]);
    Put32(section, 20 * i + 16, static_cast<int>(i) == layout.zeroThunkAfter ? 0 : kPeSectionRva);
  }
  const std::size_t delaysAt = 20 * (layout.imports.size() + 1);
  for (std::size_t i = 0; i < layout.delays.size(); ++i) {
    Put32(section, delaysAt + 32 * i, layout.oldDelays ? 0 : 1);
    const std::uint64_t name = layout.oldDelays ? imageBase + delayNames[i] : delayNames[i];
    Put32(section, delaysAt + 32 * i + 4, static_cast<std::uint32_t>(name));
  }

  const std::size_t optionalSize = layout.pe32plus ? 0xF0 : 0xE0;
  PeBytes image(kPeSectionOffset + section.size());
  Put16(image, 0, 0x5A4D);
  Put32(image, 0x3C, 0x40);
  Put32(image, 0x40, 0x00004550);
  Put16(image, 0x44, layout.pe32plus ? 0x8664 : 0x14c);
  Put16(image, 0x46, 1);
  Put16(image, 0x54, static_cast<std::uint16_t>(optionalSize));
  const std::size_t opt = 0x58;
  Put16(image, opt, layout.pe32plus ? 0x20b : 0x10b);
  if (layout.pe32plus) {
    Put64(image, opt + 24, imageBase);
  } else {
    Put32(image, opt + 28, static_cast<std::uint32_t>(imageBase));
  }
  Put32(image, opt + 60, kPeSectionOffset);
  const std::size_t dirs = opt + (layout.pe32plus ? 112 : 96);
  Put32(image, opt + (layout.pe32plus ? 108 : 92), 16);
  if (!layout.imports.empty()) {
    Put32(image, dirs + 8, layout.importRva != 0 ? layout.importRva : kPeSectionRva);
    Put32(image, dirs + 12, static_cast<std::uint32_t>(20 * (layout.imports.size() + 1)));
  }
  if (!layout.delays.empty()) {
    Put32(image, dirs + 8 * 13, kPeSectionRva + static_cast<std::uint32_t>(delaysAt));
    Put32(image, dirs + 8 * 13 + 4, static_cast<std::uint32_t>(32 * (layout.delays.size() + 1)));
  }
  const std::size_t header = opt + optionalSize;
  Put32(image, header + 8, static_cast<std::uint32_t>(section.size()));
  Put32(image, header + 12, kPeSectionRva);
  Put32(image, header + 16, static_cast<std::uint32_t>(section.size()));
  Put32(image, header + 20, kPeSectionOffset);
  std::memcpy(image.data() + kPeSectionOffset, section.data(), section.size());
  if (layout.cutSectionTo != 0) image.resize(kPeSectionOffset + layout.cutSectionTo);
  return image;
}

}  // namespace testing_support
