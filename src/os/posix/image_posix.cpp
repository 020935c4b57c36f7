#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "os/image.h"
#include "os/stream.h"

namespace os {
namespace {

// memfd_create flags: executable contents (kernels with vm.memfd_noexec
// know it; older ones refuse the flag and are executable anyway).
constexpr unsigned kMfdExec = 0x0010U;

}  // namespace

util::Result<ProgramImage> ProgramImage::Create(const File& program) {
  int fd = ::memfd_create("tolvane-runas-program", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("tolvane-runas-program", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return util::WrapFail("memfd_create", util::Error::FromLastSystemError());
  return ProgramImage(program.Handle(), OwnedHandle(fd));
}

util::Result<void> ProgramImage::Write(std::span<const std::byte> bytes) {
  auto written = WriteHandle(copy_.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!written) return util::WrapFail("write program image", written.error());
  return {};
}

util::Result<void> ProgramImage::Seal() {
  if (::fcntl(copy_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return util::WrapFail("seal program image", util::Error::FromLastSystemError());
  }
  return {};
}

NativeHandle ProgramImage::Handle() const { return copy_.get(); }

}  // namespace os
