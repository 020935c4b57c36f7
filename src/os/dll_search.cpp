// The DLL search rules that need nothing of the platform: reading a PE
// image's import tables, and the decisions over names and PATH folders, so
// that every build tests them.
#include "os/dll_search.h"

#include <unordered_set>

#include "util/ascii.h"
#include "util/pathrules.h"

namespace os {
namespace {

constexpr std::size_t kMaxDescriptors = 4096;
constexpr std::size_t kMaxNameBytes = 255;

std::uint32_t le32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) | std::to_integer<std::uint32_t>(p[1]) << 8 |
         std::to_integer<std::uint32_t>(p[2]) << 16 | std::to_integer<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<std::uint16_t>(p[0]) | std::to_integer<std::uint16_t>(p[1]) << 8);
}
std::uint64_t le64(const std::byte* p) { return le32(p) | std::uint64_t{le32(p + 4)} << 32; }

struct Section {
  std::uint32_t address, virtualSize, rawSize, rawOffset;
};

// The image as far as the tables need it.
class Image {
 public:
  explicit Image(const ImageReader& read) : read_(read) {}

  util::Result<void> Read(std::uint64_t offset, std::span<std::byte> into) const {
    if (auto r = read_(offset, into); !r) return util::Fail(fail("a short read at " + std::to_string(offset)));
    return {};
  }

  // The file offset of `rva`, where `length` bytes must follow.
  util::Result<std::uint64_t> OffsetOf(std::uint64_t rva, std::uint64_t length) const {
    if (rva + length <= headersSize_) return rva;
    for (const Section& s : sections_) {
      const std::uint64_t span = std::max(s.virtualSize, s.rawSize);
      if (rva >= s.address && rva + length <= s.address + span) {
        const std::uint64_t inside = rva - s.address;
        if (inside + length > s.rawSize) break;
        return s.rawOffset + inside;
      }
    }
    return util::Fail(fail("RVA " + std::to_string(rva) + " lies in no section"));
  }

  util::Result<std::string> NameAt(std::uint64_t rva) const {
    std::string name;
    std::byte c{};
    for (std::uint64_t i = 0; i <= kMaxNameBytes; ++i) {
      const std::uint64_t at = TRY(OffsetOf(rva + i, 1));
      TRY(Read(at, {&c, 1}));
      if (c == std::byte{0}) return name;
      name.push_back(static_cast<char>(c));
    }
    return util::Fail(fail("a DLL name of more than " + std::to_string(kMaxNameBytes) + " bytes"));
  }

  static util::Error fail(const std::string& why) {
    return util::Error::New("the program's import table cannot be read: " + why);
  }

  std::uint64_t headersSize_ = 0;
  std::uint64_t imageBase_ = 0;
  std::vector<Section> sections_;

 private:
  const ImageReader& read_;
};

}  // namespace

util::Result<ImageImports> ReadImageImports(const ImageReader& read) {
  ImageImports out;
  Image image(read);
  std::byte dos[64];
  if (!read(0, dos) || le16(dos) != 0x5A4D) return out;
  const std::uint32_t peAt = le32(dos + 0x3C);
  std::byte pe[24];
  if (!read(peAt, pe) || le32(pe) != 0x00004550) return out;
  out.portableExecutable = true;
  out.machine = le16(pe + 4);
  const std::uint16_t sectionCount = le16(pe + 6);
  const std::uint16_t optionalSize = le16(pe + 20);
  const std::uint64_t optionalAt = std::uint64_t{peAt} + 24;
  if (optionalSize < 2) return util::Fail(Image::fail("no optional header"));
  std::vector<std::byte> optional(optionalSize);
  TRY(image.Read(optionalAt, optional));
  const std::uint16_t magic = le16(optional.data());
  std::size_t countAt = 0;
  std::size_t directoriesAt = 0;
  if (magic == 0x10b) {
    countAt = 92;
    directoriesAt = 96;
    if (optional.size() >= 32) image.imageBase_ = le32(optional.data() + 28);
  } else if (magic == 0x20b) {
    countAt = 108;
    directoriesAt = 112;
    if (optional.size() >= 32) image.imageBase_ = le64(optional.data() + 24);
  } else {
    return util::Fail(Image::fail("an optional header of magic " + std::to_string(magic)));
  }
  if (optional.size() < directoriesAt) return util::Fail(Image::fail("a short optional header"));
  image.headersSize_ = le32(optional.data() + 60);
  const std::uint32_t directoryCount = le32(optional.data() + countAt);
  auto directory = [&](std::uint32_t index) -> std::pair<std::uint32_t, std::uint32_t> {
    const std::size_t at = directoriesAt + 8 * std::size_t{index};
    if (index >= directoryCount || at + 8 > optional.size()) return {0, 0};
    return {le32(optional.data() + at), le32(optional.data() + at + 4)};
  };
  std::vector<std::byte> sections(std::size_t{sectionCount} * 40);
  if (!sections.empty()) TRY(image.Read(optionalAt + optionalSize, sections));
  for (std::size_t i = 0; i < sectionCount; ++i) {
    const std::byte* s = sections.data() + 40 * i;
    image.sections_.push_back({le32(s + 12), le32(s + 8), le32(s + 16), le32(s + 20)});
  }

  std::unordered_set<std::string> seen;
  auto add = [&](std::string name) {
    if (seen.insert(util::LowerAscii(name)).second) out.dlls.push_back(std::move(name));
  };
  if (const auto [rva, size] = directory(1); rva != 0 && size != 0) {
    for (std::size_t i = 0;; ++i) {
      if (i == kMaxDescriptors) return util::Fail(Image::fail("more than 4096 import descriptors"));
      std::byte d[20];
      TRY(image.Read(TRY(image.OffsetOf(rva + 20 * std::uint64_t{i}, 20)), d));
      const std::uint32_t name = le32(d + 12);
      if (name == 0 || le32(d + 16) == 0) break;
      add(TRY(image.NameAt(name)));
    }
  }
  if (const auto [rva, size] = directory(13); rva != 0 && size != 0) {
    for (std::size_t i = 0;; ++i) {
      if (i == kMaxDescriptors) return util::Fail(Image::fail("more than 4096 delay-import descriptors"));
      std::byte d[32];
      TRY(image.Read(TRY(image.OffsetOf(rva + 32 * std::uint64_t{i}, 32)), d));
      std::uint64_t name = le32(d + 4);
      if (name == 0) break;
      if ((le32(d) & 1) == 0) {
        if (name < image.imageBase_) return util::Fail(Image::fail("a delay-import name below the image base"));
        name -= image.imageBase_;
      }
      add(TRY(image.NameAt(name)));
    }
  }
  return out;
}

util::Result<void> RequireSafeImports(const ProgramImage& image) {
  return RequireSafeImportsOf(image.Handle(), image.InPlace());
}

bool IsApiSetName(std::string_view dll) {
  const std::string lower = util::LowerAscii(std::string(dll.substr(0, 4)));
  return lower == "api-" || lower == "ext-";
}

std::optional<std::string> FirstUnsafeImport(const std::vector<std::string>& dlls,
                                             const std::function<bool(std::string_view)>& foundSafely) {
  for (const std::string& dll : dlls) {
    if (dll.empty() || dll.find_first_of("/\\:") != std::string::npos || !foundSafely(dll)) return dll;
  }
  return std::nullopt;
}

std::string FilterSearchPath(std::string_view value, const std::function<bool(const std::string&)>& protectedFolder) {
  std::string kept;
  while (true) {
    const std::size_t cut = value.find(';');
    std::string entry(value.substr(0, cut));
    std::erase(entry, '"');
    if (!entry.empty() && util::ClassifyWindowsPath(entry) == util::WindowsPathKind::DriveAbsolute &&
        protectedFolder(entry)) {
      kept += (kept.empty() ? "" : ";") + entry;
    }
    if (cut == std::string_view::npos) return kept;
    value.remove_prefix(cut + 1);
  }
}

}  // namespace os
