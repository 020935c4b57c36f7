// The cryptography the signature check needs: incremental SHA-256, public
// keys taken from DER X.509 certificates or SubjectPublicKeyInfo structures,
// and RSASSA-PKCS1-v1_5 verification with SHA-256 (RFC 8017). Windows: CNG
// (bcrypt) and crypt32. Linux: OpenSSL 3 libcrypto. Both give the same
// verdicts.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "util/error.h"

namespace os {

using Sha256Digest = std::array<std::byte, 32>;

// A digest in hexadecimal: lower-case pairs without separator
// ("8f43..."), or upper-case pairs joined by colons as certificate
// fingerprints are written ("8F:43:...").
enum class HexStyle { Plain, Fingerprint };
std::string HexDigest(const Sha256Digest& digest, HexStyle style = HexStyle::Plain);

// An incremental SHA-256 (FIPS 180-4) digest. Windows: BCryptCreateHash on
// the SHA-256 provider. Linux: EVP_DigestInit_ex with SHA-256 as fetched
// once (EVP_MD_fetch).
class Sha256 {
 public:
  static util::Result<Sha256> New();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  util::Result<void> Update(std::span<const std::byte> data);
  // The digest of everything given to Update. The object is spent
  // afterwards: further Update or Finish calls fail.
  util::Result<Sha256Digest> Finish();

  // The digest of `data` in one step.
  static util::Result<Sha256Digest> Of(std::span<const std::byte> data);

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The object identifier of rsaEncryption, the algorithm of an RSA key.
inline constexpr std::string_view kRsaEncryption = "1.2.840.113549.1.1.1";

// A subject public key. Copies share one immutable key; it may be used by
// several threads at the same time.
class PublicKey {
 public:
  // The algorithm of the key as an object identifier in dotted form
  // ("1.2.840.113549.1.1.1" for RSA, "1.2.840.10045.2.1" for EC).
  const std::string& Algorithm() const;
  bool IsRsa() const { return Algorithm() == kRsaEncryption; }
  // The length of an RSA key's modulus in bytes (256 for a 2048-bit key),
  // which is the length of its signatures; 0 for other keys.
  std::size_t ModulusSize() const;

  struct Impl;
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// The subject public key of a DER-encoded X.509 certificate. Only the
// public key is taken: validity, names, extensions and the certificate's
// own signature are not looked at. A key of any algorithm is returned; an
// RSA key must also be usable for verification.
// Windows: CertCreateCertificateContext, then the key as below.
// Linux: d2i_X509 and its X509_PUBKEY.
// Fails with the parser's message when the bytes are no certificate.
util::Result<PublicKey> CertificatePublicKey(std::span<const std::byte> der);

// A public key from a DER-encoded SubjectPublicKeyInfo.
// Windows: CryptDecodeObjectEx (X509_PUBLIC_KEY_INFO); an RSA key is
// imported with CryptImportPublicKeyInfoEx2. Linux: d2i_X509_PUBKEY.
util::Result<PublicKey> ParsePublicKeyInfo(std::span<const std::byte> der);

// RSASSA-PKCS1-v1_5 verification of `signature` over a SHA-256 digest with
// an RSA key: the padded block must hold exactly the DigestInfo of SHA-256
// and the digest. A signature whose length is not the modulus length fails.
// Every signature that is not accepted gives VerificationError(), whatever
// the reason. Not for keys other than RSA (a defect of the caller: fails).
// Windows: BCryptVerifySignature with BCRYPT_PAD_PKCS1 and SHA-256.
// Linux: EVP_PKEY_verify with RSA_PKCS1_PADDING and SHA-256, on a copy
// (EVP_PKEY_CTX_dup) of a verification the key set up once, so that no
// request looks up the algorithms in the provider again.
util::Result<void> VerifyPkcs1Sha256(const PublicKey& key, const Sha256Digest& digest,
                                     std::span<const std::byte> signature);

// The error of a signature that is not accepted:
// "crypto/rsa: verification error".
inline util::Error VerificationError() { return util::Error::New("crypto/rsa: verification error"); }

}  // namespace os
