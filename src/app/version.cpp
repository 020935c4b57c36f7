/*
 * Turns the built-in certificate into the lines that the version command prints: its bytes are
 * hashed, the digest is formatted and set under the version, and the text goes out in one write.
 * If hashing fails, the error returns before that write.
 */
#include "app/version.h"

#include "os/crypto.h"
#include "os/stream.h"
#include "sign/certificate.h"

#ifndef TOLVANE_VERSION
#error "TOLVANE_VERSION is set by the build from the project's version"
#endif

namespace app {

std::string_view Version() { return TOLVANE_VERSION; }

util::Result<std::string> Fingerprint(std::span<const std::byte> der) {
  return os::HexDigest(TRY_CTX("fingerprint", os::Sha256::Of(der)), os::HexStyle::Fingerprint);
}

util::Result<std::string> VersionText() {
  const std::string fingerprint = TRY(Fingerprint(sign::BuiltInCertificate()));
  return "tolvane-runas " + std::string(Version()) + "\nsha256 Fingerprint=" + fingerprint + "\n";
}

util::Result<void> PrintVersion() {
  const std::string text = TRY(VersionText());
  return os::WriteHandle(os::StandardHandle(os::StdStream::Output), text.data(), text.size());
}

}  // namespace app
