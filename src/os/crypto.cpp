// The parts of the crypto facility that need nothing of the platform.
#include "os/crypto.h"

namespace os {

util::Result<Sha256Digest> Sha256::Of(std::span<const std::byte> data) {
  Sha256 h = TRY(New());
  TRY(h.Update(data));
  return h.Finish();
}

}  // namespace os
