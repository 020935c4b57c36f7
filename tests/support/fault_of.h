// The message of the util::Fault that a call raises, for tests of stops.
#pragma once

#include <string>

#include "util/fault.h"

namespace testing_support {

// The message of the fault that `f` raises, or "<no fault>".
template <typename F>
std::string FaultOf(F&& f) {
  try {
    f();
  } catch (const util::Fault& fault) {
    return fault.what();
  }
  return "<no fault>";
}

}  // namespace testing_support
