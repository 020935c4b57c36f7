// The reader of a Windows image's import tables over any bytes: it never
// reads outside what it is given, fails only with its own prefix, and what
// it reads are names the loader could look for, each once.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "check.h"
#include "os/dll_search.h"
#include "util/ascii.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto imports = os::ReadImageImports([&](std::uint64_t at, std::span<std::byte> into) -> util::Result<void> {
    if (at > size || into.size() > size - at) return util::Fail("end of file");
    if (!into.empty()) std::memcpy(into.data(), data + at, into.size());
    return {};
  });
  if (!imports) {
    const std::string message = imports.error().Message();
    fuzz::Check(message.rfind("the program's import table cannot be read: ", 0) == 0, "an unexpected error", message);
    return 0;
  }
  if (!imports->portableExecutable) fuzz::Check(imports->dlls.empty(), "names read from no image");
  fuzz::Check(imports->dlls.size() <= 2 * 4096, "more names than descriptors");
  std::set<std::string> seen;
  for (const std::string& dll : imports->dlls) {
    // An empty name is read as it stands; the judgement refuses it.
    fuzz::Check(dll.size() <= 255, "a name of more than 255 bytes", dll);
    fuzz::Check(dll.find('\0') == std::string::npos, "a name holding a NUL", dll);
    fuzz::Check(seen.insert(util::LowerAscii(dll)).second, "a name read twice", dll);
  }
  return 0;
}
