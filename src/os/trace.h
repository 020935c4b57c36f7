// A trace of the calls in progress, for fault reports.
#pragma once

#include <string>

namespace os {

// One line per frame, innermost first; best effort, never fails.
std::string CurrentStackTrace();

}  // namespace os
