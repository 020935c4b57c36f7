/*
 * Refuses function names that could not stand unescaped as one word on the elevated command line,
 * stopping the process instead of returning an error.
 */
#include "elevator/callable.h"

#include "elevator/escape.h"
#include "util/fault.h"

namespace elevator {

void checkFunctionName(const std::string& funcName) {
  if (funcName.empty()) util::Stop("unable to find function name");
  for (const char c : funcName) {
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative and thus
    // refused as controls.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '"') util::Stop("invalid function name " + Quote(funcName));
  }
}

}  // namespace elevator
