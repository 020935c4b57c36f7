#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/outfile.h"

namespace os {
namespace {

util::Error Sys(const std::string& op, const std::string& path, int code) {
  return util::Error::Wrap(op + " " + path, util::Error::FromSystem(static_cast<util::SystemCode>(code)));
}

}  // namespace

util::Result<OutputFile> OutputFile::Create(std::string path, unsigned perm) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd < 0) return util::Fail(Sys("open", path, errno));
  return OutputFile(std::move(path), fd);
}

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
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(native_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(Sys("write", name_, errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

util::Result<void> OutputFile::Close() {
  const Native fd = std::exchange(native_, kInvalid);
  if (fd == kInvalid) return {};
  if (::close(static_cast<int>(fd)) != 0) return util::Fail(Sys("close", name_, errno));
  return {};
}

}  // namespace os
