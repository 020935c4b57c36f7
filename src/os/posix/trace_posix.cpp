/*
 * Gives the calling thread's stack as text, one indented line per frame, at most 63 after its own
 * is skipped.
 */
#include <execinfo.h>

#include <cstdlib>

#include "os/trace.h"

namespace os {

std::string CurrentStackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    out += "  ";
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

}  // namespace os
