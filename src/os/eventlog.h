// The system's event log, where the service writes its log records.
//   Windows: an event source (RegisterEventSourceW), one ReportEventW per
//            event, DeregisterEventSource on close.
//   Linux:   syslog (openlog with the source name as identity, facility
//            daemon), one syslog call per event, closelog on close; the
//            event type becomes the priority, category and event id have no
//            place there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "util/error.h"

namespace os {

// Windows' event types (EVENTLOG_*_TYPE), with their values.
enum class EventType : std::uint16_t {
  Error = 1,        // Linux: LOG_ERR
  Warning = 2,      // Linux: LOG_WARNING
  Information = 4,  // Linux: LOG_INFO
};

// The longest text one event can carry, in UTF-16 code units: ReportEventW
// refuses longer insertion strings. Both platforms keep to it.
inline constexpr std::size_t kMaxEventTextUnits = 31839;

// An open event source. Report may be called from several threads at once.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Reports one event whose only insertion string is `text` (UTF-8). A text
  // holding a NUL character gives "invalid argument"; after Close every
  // report fails.
  virtual util::Result<void> Report(EventType type, std::uint16_t category, std::uint32_t eventId,
                                    std::string_view text) = 0;
  // Closes the source and returns the system's error, if any; a second
  // close fails.
  virtual util::Result<void> Close() = 0;
};

// Opens the event source `name` on the local computer.
// Windows: RegisterEventSourceW with no server name. Linux: openlog; it
// cannot fail, but a name holding a NUL is refused.
util::Result<std::shared_ptr<EventSource>> OpenEventSource(std::string_view name);

}  // namespace os
