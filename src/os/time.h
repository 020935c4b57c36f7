// Local calendar time.
#pragma once

#include <ctime>

namespace os {

// The broken-down local time of `t` (localtime_s on Windows, localtime_r on
// Linux).
std::tm LocalCalendarTime(std::time_t t);

}  // namespace os
