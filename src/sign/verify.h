// The check of a program's detached signature. The program file is one the
// caller has opened; its signature is the file whose path is the program
// file's name followed by ".sign", holding the raw RSASSA-PKCS1-v1_5 SHA-256
// signature of the program's bytes made with the built-in certificate's key.
#pragma once

#include <cstdint>
#include <optional>

#include "os/crypto.h"
#include "os/file.h"
#include "sign/certificate.h"
#include "util/error.h"
#include "util/sink.h"

namespace sign {

// The outcome of VerifyOnCopy: a count and an error, both meaningful
// together (a failed verification still reports the full count).
struct CopyResult {
  // Bytes read from the file and written to the destination.
  std::int64_t copied = 0;
  // Absent when the signature is valid.
  std::optional<util::Error> error;
  // The SHA-256 of the bytes copied, once the whole file was read (also
  // when the signature then does not match).
  std::optional<os::Sha256Digest> digest;

  bool Ok() const { return !error.has_value(); }
};

// Copies `file` from its read position to its end into `destination` while
// hashing it, and verifies the signature file against the hash with the
// built-in certificate's key.
//  - The signature file is read whole first; when that fails: count 0 and
//    the reader's error ("open PATH.sign: ..." or "read PATH.sign: ..."),
//    and nothing of `file` has been read.
//  - A failed read of `file` or write to `destination`: count 0 and that
//    error, unchanged.
//  - A signature of the wrong length or one that does not match: the full
//    count and os::VerificationError() ("crypto/rsa: verification error").
//  - Otherwise the full count and no error.
// The digest of the bytes is set in the last two cases.
// The file is read, never closed; afterwards its read position is at its
// end. The memory used does not depend on the file's size. When the
// certificate is unusable (cannot be parsed, or its key is not an RSA key)
// the call ends with a util::Fault: no check succeeds then.
CopyResult VerifyOnCopy(util::Sink& destination, os::File& file);

// VerifyOnCopy against the certificate of `certificate` instead of the
// built-in one; VerifyOnCopy is this with the process-wide guard. Tests use
// it with certificates of their own.
CopyResult verifyOnCopy(CertificateOnce& certificate, util::Sink& destination, os::File& file);

}  // namespace sign
