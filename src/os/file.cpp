// The parts of the file facility that need nothing of the platform.
#include "os/file.h"

#include <algorithm>
#include <utility>

namespace os {

util::Result<void> File::Close() {
  // Linux releases the descriptor even when close fails (also on EINTR):
  // never retried.
  if (auto closed = handle_.Close(); !closed) return util::WrapFail("close " + name_, std::move(closed).error());
  return {};
}

util::Result<std::vector<std::byte>> ReadWholeFile(const std::string& path, std::size_t limit) {
  File file = TRY(File::Open(path, File::Share::ReadWrite));
  return ReadToEnd(file, limit);
}

util::Result<std::vector<std::byte>> ReadToEnd(File& file, std::size_t limit) {
  std::vector<std::byte> data;
  std::size_t want = 512;
  while (data.size() < limit) {
    const std::size_t before = data.size();
    data.resize(before + std::min(want, limit - before));
    const std::size_t n = TRY(file.Read(std::span(data).subspan(before)));
    data.resize(before + n);
    if (n == 0) break;
    if (want < (std::size_t{1} << 20)) want *= 2;
  }
  return data;
}

util::Result<std::string> ReadTextFile(const std::string& path) {
  const std::vector<std::byte> bytes = TRY(ReadWholeFile(path));
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace os
