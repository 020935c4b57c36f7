#include "sign/verify.h"

#include <memory>

#include "util/fault.h"

namespace sign {

namespace {

// The size of the pieces in which the program file is copied. Below the
// heap's 128 KiB mapping threshold (os::ReturnFreedMemory), so the piece is
// taken from the heap and used again by the next request: a mapped block
// costs every request a fresh mapping, its page faults and, when it is
// unmapped, a TLB flush on every processor that runs a thread of the
// service. Reads of 64 KiB keep the hashing far above the disk's pace.
constexpr std::size_t kPieceSize = 64 * 1024;

// The signature file is read whole, but no further than this: a longer file
// cannot be the signature of any RSA key (16384 bits, 2048 bytes, is the
// largest either back end takes), so what was read fails verification by
// its length all the same, and a huge file costs no memory.
constexpr std::size_t kSignatureReadLimit = 64 * 1024;

CopyResult failed(util::Error error) { return CopyResult{0, std::move(error), std::nullopt}; }

}  // namespace

CopyResult verifyOnCopy(CertificateOnce& certificate, util::Sink& destination, os::File& file) {
  // 1. The signature, before anything of the program is read.
  //    Opened as the program file is, with the same caller's rights: a
  //    name that leads to a FIFO, a terminal or a pipe server is refused
  //    instead of waited on.
  auto signatureFile = os::File::OpenRegular(file.Name() + ".sign", os::File::Share::ReadWrite, file.ResolvedAs());
  if (!signatureFile) return failed(std::move(signatureFile).error());
  auto signature = os::ReadToEnd(*signatureFile, kSignatureReadLimit);
  if (!signature) return failed(std::move(signature).error());

  // 2. Every byte read goes into the digest, then to the destination.
  auto digest = os::Sha256::New();
  if (!digest) return failed(std::move(digest).error());
  const auto piece = std::make_unique_for_overwrite<std::byte[]>(kPieceSize);
  std::int64_t copied = 0;
  while (true) {
    auto n = file.Read(std::span(piece.get(), kPieceSize));
    if (!n) return failed(std::move(n).error());
    if (*n == 0) break;
    const std::span<const std::byte> bytes(piece.get(), *n);
    if (auto r = digest->Update(bytes); !r) return failed(std::move(r).error());
    if (auto r = destination.Write(bytes); !r) return failed(std::move(r).error());
    copied += static_cast<std::int64_t>(*n);
  }

  // 3. The certificate's key, which must be an RSA key.
  const ParsedCertificate& parsed = certificate.Get();
  if (!parsed.publicKey.IsRsa()) {
    util::Stop("certificate: the public key is not an RSA key (algorithm " + parsed.publicKey.Algorithm() + ")");
  }

  // 4. and 5.
  auto sum = digest->Finish();
  if (!sum) return failed(std::move(sum).error());
  if (auto r = os::VerifyPkcs1Sha256(parsed.publicKey, *sum, *signature); !r) {
    return CopyResult{copied, std::move(r).error(), *sum};
  }
  return CopyResult{copied, std::nullopt, *sum};
}

CopyResult VerifyOnCopy(util::Sink& destination, os::File& file) {
  return verifyOnCopy(builtInCertificateOnce(), destination, file);
}

}  // namespace sign
