// Byte sinks: where a copy writes what it reads. A sink takes every byte it
// is given or fails; there are no short writes.
#pragma once

#include <cstddef>
#include <span>

#include "util/error.h"

namespace util {

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes all of `bytes`, or fails with the error of the write.
  virtual Result<void> Write(std::span<const std::byte> bytes) = 0;
};

// Takes every byte and throws it away.
class DiscardSink final : public Sink {
 public:
  Result<void> Write(std::span<const std::byte>) override { return Ok(); }
};

}  // namespace util
