// The RunPayload reader over any bytes, fed whole and in pieces of random
// size: both give the same record or the same error text, and a record read
// is written and read back unchanged.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "check.h"
#include "protocol/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto whole = protocol::DecodeRunPayload(text);

  fuzz::Draw draw(text);
  std::size_t pos = 0;
  const auto pieces = protocol::DecodeRunPayload([&](char* buf, std::size_t room) -> util::Result<std::size_t> {
    const std::size_t n = std::min({room, text.size() - pos, 1 + draw.Below(draw.Below(4) == 0 ? 4096 : 16)});
    std::memcpy(buf, text.data() + pos, n);
    pos += n;
    return n;
  });

  fuzz::Check(whole.has_value() == pieces.has_value(), "whole and in pieces: one fails, the other not",
              whole ? pieces.error().Message() : whole.error().Message());
  if (!whole) {
    fuzz::Check(!whole.error().Message().empty(), "an error without text");
    fuzz::Check(whole.error().Message() == pieces.error().Message(), "whole and in pieces: different errors",
                whole.error().Message() + "\n" + pieces.error().Message());
    return 0;
  }
  fuzz::Check(*whole == *pieces, "whole and in pieces: different records");
  const std::string written = protocol::EncodeRunPayload(*whole);
  const auto back = protocol::DecodeRunPayload(written);
  fuzz::Check(back.has_value() && *back == *whole, "the written record does not read back", written);
  return 0;
}
