// The version command: which runner this is and which signing key it
// trusts.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace app {

// The version of this build (CMake's project version), "1.0.0".
std::string_view Version();

// A certificate's SHA-256 fingerprint as `openssl x509 -fingerprint
// -sha256` writes it: upper-case hexadecimal pairs joined by colons.
util::Result<std::string> Fingerprint(std::span<const std::byte> der);

// The command's text: "tolvane-runas VERSION" and "sha256 Fingerprint=FP"
// of the built-in certificate, one line each.
util::Result<std::string> VersionText();

// The version command: VersionText on standard output.
util::Result<void> PrintVersion();

}  // namespace app
