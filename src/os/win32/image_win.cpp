#include "os/image.h"

namespace os {

util::Result<ProgramImage> ProgramImage::Create(const File& program) { return ProgramImage(program.Handle(), OwnedHandle()); }

util::Result<void> ProgramImage::Write(std::span<const std::byte>) { return {}; }

util::Result<void> ProgramImage::Seal() { return {}; }

NativeHandle ProgramImage::Handle() const { return program_; }

}  // namespace os
