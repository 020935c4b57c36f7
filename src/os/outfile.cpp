// The parts of the output file that need nothing of the platform.
#include "os/outfile.h"

#include <utility>

#include "os/stream.h"

namespace os {

util::Result<void> OutputFile::Write(std::span<const std::byte> data) {
  if (auto written = WriteHandle(handle_.get(), reinterpret_cast<const char*>(data.data()), data.size()); !written) {
    return util::WrapFail("write " + name_, written.error());
  }
  return {};
}

util::Result<void> OutputFile::Close() {
  if (auto closed = handle_.Close(); !closed) return util::WrapFail("close " + name_, std::move(closed).error());
  return {};
}

}  // namespace os
