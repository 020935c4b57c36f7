/*
 * Passes the bytes of the text to the standard-error handle by length, so no terminating NUL is
 * needed.
 */
#include "os/console.h"
#include "os/stream.h"

namespace os {

util::Result<void> WriteStandardError(std::string_view text) {
  return WriteHandle(StandardHandle(StdStream::Error), text.data(), text.size());
}

}  // namespace os
