// Byte sinks: where a copy writes what it reads. A sink takes every byte it
// is given or fails; there are no short writes.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <utility>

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

// Passes bytes on to `to` until `stopped` says so; from then on every write
// fails with `why`, so a copy into it ends at its next piece.
class StoppableSink final : public Sink {
 public:
  StoppableSink(Sink& to, std::function<bool()> stopped, std::string why)
      : to_(to), stopped_(std::move(stopped)), why_(std::move(why)) {}
  Result<void> Write(std::span<const std::byte> bytes) override {
    if (stopped_()) return Fail(why_);
    return to_.Write(bytes);
  }

 private:
  Sink& to_;
  std::function<bool()> stopped_;
  std::string why_;
};

}  // namespace util
