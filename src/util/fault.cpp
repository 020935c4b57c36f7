/*
 * Raises faults by throwing, so that the stack unwinds.
 */
#include "util/fault.h"

namespace util {

void Stop(const std::string& message) { throw Fault(message); }

}  // namespace util
