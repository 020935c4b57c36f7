// The console's later sizes, as the exec client writes them on the pipe
// that a run record's "consoleSizes" names and the service reads them: one
// record of kConsoleSizeRecord bytes per size, the columns then the rows,
// each a 16-bit number, least significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace protocol {

inline constexpr std::size_t kConsoleSizeRecord = 4;

struct ConsoleSizeRecord {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  bool operator==(const ConsoleSizeRecord&) const = default;
};

std::string EncodeConsoleSize(ConsoleSizeRecord size);

// Splits a stream of records, however its bytes arrive, into sizes.
class ConsoleSizeReader {
 public:
  // Takes `n` more bytes of the stream and calls `size` for each record it
  // completes whose sides both lie within 1..kMaxConsoleSide; any other
  // record is skipped.
  void Feed(const char* data, std::size_t n, const std::function<void(ConsoleSizeRecord)>& size);

 private:
  unsigned char held_[kConsoleSizeRecord] = {};
  std::size_t count_ = 0;
};

}  // namespace protocol
