// The files that the signature tests read: keys, certificates, programs and
// signatures made with the openssl command-line tool at build time
// (tests/fixtures/make-sign-fixtures.sh).
#pragma once

#include <filesystem>
#include <string>

#include "support/bytes.h"
#include "sign/certificate.h"
#include "support/corpora.h"

namespace testing_support {

// Full path of a file made by the fixture script ("program.bin").
inline std::string SignFixture(const std::string& name) {
  return HostPath(std::string(TOLVANE_SIGN_FIXTURES) + "/" + name);
}

inline Bytes FixtureBytes(const std::string& name) { return ReadBytes(SignFixture(name)); }

// Why the tests of the built-in certificate cannot sign programs for it, or
// empty when they can.
inline std::string BuiltInSigningUnavailable() {
  const std::filesystem::path why = SignFixture("builtin/unavailable.txt");
  if (!std::filesystem::exists(why)) return "";
  const Bytes text = ReadBytes(why);
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// How often the built-in certificate has been parsed in this process: 0
// before the first check, 1 after; the once-guard at work.
inline int CertificateParses() { return sign::builtInCertificateOnce().Parses(); }

}  // namespace testing_support
