#include "util/fault.h"

#include "os/trace.h"

namespace util {

Fault::Fault(const std::string& message) : std::runtime_error(message), trace_(os::CurrentStackTrace()) {}

void Stop(const std::string& message) { throw Fault(message); }

}  // namespace util
