/*
 * Turns each log record into one event: the level selects the type, Text joins message and
 * attributes, and fitEventText bounds the result before it is reported. WithAttrs and WithGroup
 * change a copy and leave the original handler as it was, while the event source stays shared.
 */
#include "server/logger.h"

#include "util/utf.h"

namespace server {

namespace log = util::log;

std::optional<os::EventType> eventTypeOf(log::Level level) {
  switch (level) {
    case log::LevelDebug:
    case log::LevelInfo: return os::EventType::Information;
    case log::LevelWarn: return os::EventType::Warning;
    case log::LevelError: return os::EventType::Error;
    default: return std::nullopt;
  }
}

namespace {

// UTF-16 units of one decoded character (an invalid byte becomes U+FFFD).
std::size_t Units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

}  // namespace

std::string fitEventText(std::string text) {
  std::string out;
  out.reserve(text.size());
  // The mark is 15 ASCII characters, so its byte count equals its UTF-16 units.
  constexpr std::size_t kKeep = os::kMaxEventTextUnits - kTruncatedMark.size();
  std::size_t units = 0;
  std::size_t keptBytes = 0;  // bytes of `out` that fit with the mark after them
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n;
    const char32_t cp = util::DecodeUtf8(text, i, n);
    units += Units(cp);
    if (units > os::kMaxEventTextUnits) {
      // The cut goes back to the last character that leaves room for the mark, not to the one that
      // overflowed. One ASCII character over the limit thus costs 16 characters for the 15 of the
      // mark; a text exactly at the limit is unchanged.
      out.resize(keptBytes);
      out += kTruncatedMark;
      return out;
    }
    if (text[i] == '\0') {
      util::AppendUtf8(out, util::kReplacementChar);
    } else {
      out.append(text, i, n);
    }
    // Measured in `out`, not in `text`, because a NUL of one byte has become three bytes there.
    if (units <= kKeep) keptBytes = out.size();
    i += n;
  }
  return out;
}

LoggerHandler::LoggerHandler(std::shared_ptr<os::EventSource> source) : source_(std::move(source)) {}

std::string LoggerHandler::Text(const log::Record& record) const {
  std::string text = record.message;
  text += preformatted_;
  for (const log::Attr& a : record.attrs) log::AppendAttr(text, prefix_, a);
  return text;
}

util::Result<void> LoggerHandler::Handle(const log::Record& record) {
  const std::optional<os::EventType> type = eventTypeOf(record.level);
  if (!type) return {};
  return source_->Report(*type, kEventCategory, kEventID, fitEventText(Text(record)));
}

std::shared_ptr<log::Handler> LoggerHandler::WithAttrs(std::vector<log::Attr> attrs) {
  auto h = std::make_shared<LoggerHandler>(*this);
  // Written under the prefix of this moment, so a later group does not rename them: a=1, then
  // group "g", then b=2 gives " a=1 g.b=2".
  for (const log::Attr& a : attrs) log::AppendAttr(h->preformatted_, prefix_, a);
  return h;
}

std::shared_ptr<log::Handler> LoggerHandler::WithGroup(std::string name) {
  auto h = std::make_shared<LoggerHandler>(*this);
  if (!name.empty()) h->prefix_ += name + ".";
  return h;
}

util::Result<void> LoggerHandler::Close() { return source_->Close(); }

}  // namespace server
