// The parts of util's interface that need the system, defined here so that
// util includes nothing of os/: errors from system codes, the trace a fault
// captures, and the logger's local time and standard error.
#include <cstdio>
#include <ctime>
#include <mutex>

#include "os/console.h"
#include "os/system_error.h"
#include "os/time.h"
#include "os/trace.h"
#include "util/error.h"
#include "util/fault.h"
#include "util/log.h"

namespace util {

Error Error::FromSystem(SystemCode code) {
  Error e(os::SystemErrorText(code));
  e.code_ = code;
  return e;
}

Error Error::FromLastSystemError() { return FromSystem(os::LastSystemError()); }

Fault::Fault(const std::string& message) : std::runtime_error(message), trace_(os::CurrentStackTrace()) {}

}  // namespace util

namespace util::log {

std::string FormatLocalTime(Clock::time_point t) {
  const std::tm tm = os::LocalCalendarTime(Clock::to_time_t(t));
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

// Never destroyed: detached threads may still log while the process exits.
std::mutex& StderrMutex() {
  static auto* m = new std::mutex;
  return *m;
}

}  // namespace

Sink StandardErrorSink() {
  return [](std::string_view line) {
    std::lock_guard lock(StderrMutex());
    (void)os::WriteStandardError(line);
  };
}

}  // namespace util::log
