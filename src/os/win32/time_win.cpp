/*
 * Breaks a time_t into calendar fields in the local time zone.
 */
#include <ctime>

#include "os/time.h"

namespace os {

std::tm LocalCalendarTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

}  // namespace os
