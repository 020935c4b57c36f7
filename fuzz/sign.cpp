// The certificate parser and the signature check over any bytes: the input
// is cut into a certificate, a signature and a program file (two leading
// 16-bit lengths, little-endian, say where). A certificate that parses
// becomes the one the check uses.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "check.h"
#include "os/crypto.h"
#include "sign/certificate.h"
#include "sign/verify.h"
#include "util/fault.h"

namespace {

// The program file and its signature in a folder of this process.
const std::string& ProgramPath() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "tolvane-fuzz-sign-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) fuzz::Broken("cannot make a temporary folder");
    return dir + "/program";
  }();
  return path;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fuzz::Check(out.good(), "cannot write a temporary file", path);
}

// Takes a 16-bit length and that many bytes (fewer at the end) off `rest`.
std::string_view Take(std::string_view& rest) {
  std::size_t n = 0;
  if (rest.size() >= 2) {
    n = static_cast<unsigned char>(rest[0]) | static_cast<std::size_t>(static_cast<unsigned char>(rest[1])) << 8;
    rest.remove_prefix(2);
  } else {
    rest = {};
  }
  const std::string_view part = rest.substr(0, n);
  rest.remove_prefix(part.size());
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view certificate = Take(rest);
  const std::string_view signature = Take(rest);
  const std::string_view program = rest;

  const auto der = std::as_bytes(std::span(certificate.data(), certificate.size()));
  const auto parsed = sign::ParseCertificate(der);
  if (!parsed) {
    fuzz::Check(!parsed.error().Message().empty(), "a parse error without text");
    return 0;
  }

  WriteFile(ProgramPath(), program);
  WriteFile(ProgramPath() + ".sign", signature);
  auto file = os::File::Open(ProgramPath());
  fuzz::Check(file.has_value(), "cannot open the program file");
  sign::CertificateOnce once([der] { return der; });
  util::DiscardSink sink;
  try {
    const sign::CopyResult r = sign::verifyOnCopy(once, sink, *file);
    fuzz::Check(r.copied == static_cast<std::int64_t>(program.size()), "the check did not read the whole file");
    if (!r.Ok()) {
      fuzz::Check(r.error->Message() == os::VerificationError().Message(), "an unexpected error",
                  r.error->Message());
    }
  } catch (const util::Fault&) {
    // The parsed certificate's key is no RSA key: no check succeeds then.
  }
  return 0;
}
