// The certificate built into the runner, parsed once per process on first
// use. Only its subject public key is used: validity, names, extensions and
// the certificate's own signature are never looked at, and there is no chain.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "os/crypto.h"

namespace sign {

struct ParsedCertificate {
  os::PublicKey publicKey;
};

// The built-in certificate: DER bytes fixed at build time (see the CMake
// cache variable TOLVANE_CERTIFICATE).
std::span<const std::byte> BuiltInCertificate();

// The parsed built-in certificate. The first call parses; calls that arrive
// meanwhile wait for it; every call gets the same object. When the bytes
// cannot be parsed, this call and every later one end with a util::Fault
// carrying the parser's message, and nothing is parsed again.
const ParsedCertificate& Certificate();

// A once-guarded parse of the certificate that `source` gives. Certificate()
// is one of these over BuiltInCertificate(); tests make their own with
// other sources. The source is called at most once, by the parse.
class CertificateOnce {
 public:
  using Source = std::function<std::span<const std::byte>()>;
  explicit CertificateOnce(Source source) : source_(std::move(source)) {}
  CertificateOnce(const CertificateOnce&) = delete;
  CertificateOnce& operator=(const CertificateOnce&) = delete;

  // As Certificate() describes.
  const ParsedCertificate& Get();
  int Parses() const { return parses_.load(); }

 private:
  Source source_;
  std::once_flag once_;
  std::atomic<int> parses_{0};
  // Written once under once_, only read afterwards.
  std::optional<ParsedCertificate> parsed_;
  std::string failure_;
};

// The process-wide guard behind Certificate(), over BuiltInCertificate().
CertificateOnce& builtInCertificateOnce();

// The certificate's bytes as one DER X.509 certificate: nothing may follow
// it. Fails with the parser's message.
util::Result<ParsedCertificate> ParseCertificate(std::span<const std::byte> der);

}  // namespace sign
