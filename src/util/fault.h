// Faults: defects of the program or of its build, not errors. A fault outside
// a request stops the process with its message and exit status 2 (after the
// pending scope-exit actions have run, since it unwinds); inside a request it
// ends only that request.
#pragma once

#include <stdexcept>
#include <string>

namespace util {

class Fault : public std::runtime_error {
 public:
  // Captures a trace of the calls in progress where the fault is raised.
  explicit Fault(const std::string& message);
  const std::string& Trace() const { return trace_; }

 private:
  std::string trace_;
};

// Raises a fault with the given message.
[[noreturn]] void Stop(const std::string& message);

// Exit status of a process stopped with a message.
inline constexpr int kStopStatus = 2;

}  // namespace util
