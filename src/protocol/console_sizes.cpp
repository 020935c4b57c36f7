/*
 * Turns console sizes into four-byte records and back; the reader carries a partial record in
 * held_ and count_ from one Feed to the next.
 */
#include "protocol/console_sizes.h"

#include "protocol/payload.h"

namespace protocol {

std::string EncodeConsoleSize(ConsoleSizeRecord size) {
  // 300 columns (0x012C) go out as 0x2C, then 0x01.
  return {static_cast<char>(size.columns & 0xFF), static_cast<char>(size.columns >> 8),
          static_cast<char>(size.rows & 0xFF), static_cast<char>(size.rows >> 8)};
}

void ConsoleSizeReader::Feed(const char* data, std::size_t n, const std::function<void(ConsoleSizeRecord)>& size) {
  for (std::size_t i = 0; i < n; ++i) {
    held_[count_++] = static_cast<unsigned char>(data[i]);
    if (count_ < kConsoleSizeRecord) continue;
    // Restarts before the range check, so a skipped record still leaves the next one aligned.
    count_ = 0;
    const ConsoleSizeRecord r{static_cast<std::uint16_t>(held_[0] | held_[1] << 8),
                              static_cast<std::uint16_t>(held_[2] | held_[3] << 8)};
    const auto valid = [](std::uint16_t side) { return side >= 1 && side <= kMaxConsoleSide; };
    if (valid(r.columns) && valid(r.rows)) size(r);
  }
}

}  // namespace protocol
