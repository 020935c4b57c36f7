#include "sign/certificate.h"

#include <exception>

#include "util/fault.h"

namespace sign {

namespace {

// The size of the DER element at the start of `der` (tag, length and
// contents), or nullopt when its header is incomplete or malformed. Only
// definite lengths are taken, the only ones DER allows.
std::optional<std::size_t> derElementSize(std::span<const std::byte> der) {
  if (der.size() < 2) return std::nullopt;
  // Tags of 31 and above take more bytes; a certificate is a SEQUENCE (0x30).
  if ((std::to_integer<unsigned>(der[0]) & 0x1f) == 0x1f) return std::nullopt;
  const unsigned first = std::to_integer<unsigned>(der[1]);
  std::size_t header = 2;
  std::size_t length = first;
  if (first & 0x80) {
    const std::size_t count = first & 0x7f;
    // 0x80 is the indefinite length, which DER forbids.
    if (count == 0 || count > sizeof(std::size_t) || der.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | std::to_integer<unsigned>(der[2 + i]);
    header += count;
  }
  if (length > der.size() - header) return std::nullopt;
  return header + length;
}

}  // namespace

util::Result<ParsedCertificate> ParseCertificate(std::span<const std::byte> der) {
  const auto size = derElementSize(der);
  if (size && *size < der.size()) return util::Fail("x509: trailing data after the certificate");
  os::PublicKey key = TRY(os::CertificatePublicKey(der));
  return ParsedCertificate{std::move(key)};
}

const ParsedCertificate& CertificateOnce::Get() {
  // std::call_once would run the parse again after an exception, so
  // nothing leaves it: a failure is stored and raised below.
  std::call_once(once_, [this] {
    parses_.fetch_add(1);
    try {
      auto parsed = ParseCertificate(source_());
      if (parsed) {
        parsed_.emplace(std::move(parsed).value());
      } else {
        failure_ = "parse certificate: " + parsed.error().Message();
      }
    } catch (const std::exception& e) {
      failure_ = std::string("parse certificate: ") + e.what();
    }
  });
  if (!parsed_) util::Stop(failure_);
  return *parsed_;
}

CertificateOnce& builtInCertificateOnce() {
  static CertificateOnce once(BuiltInCertificate);
  return once;
}

const ParsedCertificate& Certificate() { return builtInCertificateOnce().Get(); }

}  // namespace sign
