// LoggerHandler: the log handler of service mode. Each record becomes one
// event in the system's event log (os/eventlog.h) under the service's
// source: its text is the message followed by " key=value" per attribute,
// keys and values quoted and escaped as the text handler does it
// (util::log::AppendAttr), so a value from outside (a program path, a
// working directory) can neither add a line nor pass for another field; its
// type follows the level.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/eventlog.h"
#include "util/log.h"

namespace server {

// Every event has category 0 and event identifier 1; the text is its only
// insertion string.
inline constexpr std::uint16_t kEventCategory = 0;
inline constexpr std::uint32_t kEventID = 1;

// The event type of a level, by exact value: Debug and Info → information,
// Warn → warning, Error → error; no event for any other level.
std::optional<os::EventType> eventTypeOf(util::log::Level level);

// The text as the event can carry it: each NUL character becomes U+FFFD, and
// a text longer than os::kMaxEventTextUnits UTF-16 units is cut at a
// character boundary and ends with kTruncatedMark, so that a record is never
// lost for its size alone.
inline constexpr std::string_view kTruncatedMark = "... (truncated)";
std::string fitEventText(std::string text);

class LoggerHandler : public util::log::Handler {
 public:
  // Copies and derived handlers write to the same source.
  explicit LoggerHandler(std::shared_ptr<os::EventSource> source);

  // True for every level: Debug records are events too.
  bool Enabled(util::log::Level) const override { return true; }
  // Reports the record as one event and returns the report's error; a
  // record at a level without an event type is dropped without an error.
  util::Result<void> Handle(const util::log::Record& record) override;
  // A handler that writes these attributes after the message of every
  // record, before the record's own.
  std::shared_ptr<util::log::Handler> WithAttrs(std::vector<util::log::Attr> attrs) override;
  // A handler that writes the keys of later attributes as "name.key".
  std::shared_ptr<util::log::Handler> WithGroup(std::string name) override;
  // Closes the source (DeregisterEventSource) for this handler and every
  // copy; later records fail to be reported.
  util::Result<void> Close();

  // The event text of a record: the message, then a space, the key, "=" and
  // the value's usual text (util::log::FormatValue) per attribute, in order.
  std::string Text(const util::log::Record& record) const;

 private:
  std::shared_ptr<os::EventSource> source_;
  std::string preformatted_;  // " key=value" of WithAttrs, already written
  std::string prefix_;        // "group." of WithGroup
};

}  // namespace server
