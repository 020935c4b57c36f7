// The parts of the exchange files that need nothing of the platform.
#include "os/tempfiles.h"

#include "os/stream.h"

namespace os {

util::Result<std::string> ExchangeDirectory::ReadFile(std::string_view name) const {
  const std::string path = PathOf(name);
  const OwnedHandle file = TRY(OpenEntryForReading(path, name));
  std::string data;
  char buf[4096];
  while (true) {
    const std::size_t n = TRY_CTX("read " + path, ReadHandle(file.get(), buf, sizeof buf));
    if (n == 0) return data;
    data.append(buf, n);
  }
}

}  // namespace os
