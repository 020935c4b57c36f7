// The parts of the crypto facility that need nothing of the platform.
#include "os/crypto.h"

namespace os {

util::Result<Sha256Digest> Sha256::Of(std::span<const std::byte> data) {
  Sha256 h = TRY(New());
  TRY(h.Update(data));
  return h.Finish();
}

std::string HexDigest(const Sha256Digest& digest, HexStyle style) {
  const char* digits = style == HexStyle::Plain ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string text;
  for (const std::byte b : digest) {
    if (style == HexStyle::Fingerprint && !text.empty()) text.push_back(':');
    text.push_back(digits[std::to_integer<unsigned>(b) >> 4]);
    text.push_back(digits[std::to_integer<unsigned>(b) & 0xf]);
  }
  return text;
}

}  // namespace os
