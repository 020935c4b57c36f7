// The parts of the output file that need nothing of the platform.
#include "os/outfile.h"

#include <utility>

#include "os/handle.h"
#include "os/stream.h"

namespace os {

OutputFile::OutputFile(OutputFile&& other) noexcept
    : name_(std::move(other.name_)), native_(std::exchange(other.native_, kInvalid)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    name_ = std::move(other.name_);
    native_ = std::exchange(other.native_, kInvalid);
  }
  return *this;
}

OutputFile::~OutputFile() { (void)Close(); }

util::Result<void> OutputFile::Write(std::span<const std::byte> data) {
  const NativeHandle h = HandleFromValue(static_cast<std::uint64_t>(native_));
  if (auto written = WriteHandle(h, reinterpret_cast<const char*>(data.data()), data.size()); !written) {
    return util::WrapFail("write " + name_, written.error());
  }
  return {};
}

}  // namespace os
