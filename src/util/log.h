// The structured logger: one process-wide default logger whose handler can
// be replaced (the service swaps in the event-log handler). A record is a
// time, a level, a message and attributes in the order they were added.
//
// Also the plain-text log, where the HTTP layer writes its own diagnostic
// lines ("http: Accept error: ..."): by default each line goes to standard
// error behind the same date and time prefix as the text handler's lines;
// it can be redirected (the service turns its lines into Info records).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"

namespace util::log {

using Level = int;
inline constexpr Level LevelDebug = -4;
inline constexpr Level LevelInfo = 0;
inline constexpr Level LevelWarn = 4;
inline constexpr Level LevelError = 8;

// DEBUG, INFO, WARN, ERROR; a level between two named ones is the lower
// name with a signed offset (WARN+2, DEBUG-2, ERROR+1).
std::string LevelName(Level level);

using Duration = std::chrono::nanoseconds;
using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Error, Duration>;

struct Attr {
  std::string key;
  Value value;
};

using Clock = std::chrono::system_clock;

struct Record {
  Clock::time_point time;
  Level level = LevelInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// A value's usual text (%v): strings as they are, errors as their message,
// durations as 1.5s / 250ms / 1m0s.
std::string FormatValue(const Value& value);
std::string FormatDuration(Duration d);

// The text handler's quoting rule: a key or value that is empty or holds a
// blank, '=', '"', a control character, invalid UTF-8, a space character
// other than the ASCII blank or a character that is not printable is
// written as a double-quoted string with backslash escapes.
bool NeedsQuoting(std::string_view text);
std::string Quote(std::string_view text);

// Appends " key=value" for `a` as the text handler writes it: the key with
// `prefix` (the groups, "g.") before it, both quoted by that rule, so that
// one record is one line whose fields cannot be confused.
void AppendAttr(std::string& out, std::string_view prefix, const Attr& a);

// "2024/03/09 07:05:41" in local time.
std::string FormatLocalTime(Clock::time_point t);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual Result<void> Handle(const Record& record) = 0;
  // A handler that adds these attributes to every record.
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  // A handler that qualifies the keys of later attributes with "name.".
  virtual std::shared_ptr<Handler> WithGroup(std::string name) = 0;
};

// Writes each finished line (with its line feed).
using Sink = std::function<void(std::string_view)>;

// The default handler outside service mode: one line per record of level
// `minLevel` or above: "2024/03/09 07:05:41 WARN message key=value ...".
class TextHandler : public Handler {
 public:
  explicit TextHandler(Sink sink, Level minLevel = LevelInfo);

  bool Enabled(Level level) const override { return level >= minLevel_; }
  Result<void> Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override;
  std::shared_ptr<Handler> WithGroup(std::string name) override;

  // The line for a record, without the date and time prefix.
  std::string FormatBody(const Record& record) const;

 private:
  Sink sink_;
  Level minLevel_;
  std::string preformatted_;  // " key=value" of WithAttrs, already rendered
  std::string prefix_;        // "group." of WithGroup
};

// One argument of a log call: a ready attribute, or a bare value. A string
// followed by another argument is a key; a value without a key is filed
// under "!BADKEY".
using Arg = std::variant<Attr, Value>;

inline constexpr std::string_view kBadKey = "!BADKEY";

std::vector<Attr> ArgsToAttrs(std::vector<Arg> args);

template <typename T>
Arg ToArg(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Attr>) {
    return Arg(std::forward<T>(v));
  } else if constexpr (std::is_same_v<D, bool>) {
    return Arg(Value(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Arg(Value(static_cast<std::int64_t>(v)));
  } else if constexpr (std::is_integral_v<D>) {
    return Arg(Value(static_cast<std::uint64_t>(v)));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Arg(Value(static_cast<double>(v)));
  } else if constexpr (std::is_same_v<D, Error>) {
    return Arg(Value(std::forward<T>(v)));
  } else if constexpr (requires { std::chrono::duration_cast<Duration>(v); }) {
    return Arg(Value(std::chrono::duration_cast<Duration>(v)));
  } else {
    return Arg(Value(std::string(std::string_view(v))));
  }
}

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  const std::shared_ptr<Handler>& GetHandler() const { return handler_; }
  bool Enabled(Level level) const { return handler_->Enabled(level); }

  void LogAttrs(Level level, std::string_view message, std::vector<Attr> attrs) const;

  template <typename... A>
  void Log(Level level, std::string_view message, A&&... args) const {
    if (!Enabled(level)) return;
    LogAttrs(level, message, ArgsToAttrs({ToArg(std::forward<A>(args))...}));
  }
  template <typename... A>
  void Debug(std::string_view m, A&&... a) const { Log(LevelDebug, m, std::forward<A>(a)...); }
  template <typename... A>
  void Info(std::string_view m, A&&... a) const { Log(LevelInfo, m, std::forward<A>(a)...); }
  template <typename... A>
  void Warn(std::string_view m, A&&... a) const { Log(LevelWarn, m, std::forward<A>(a)...); }
  template <typename... A>
  void Error(std::string_view m, A&&... a) const { Log(LevelError, m, std::forward<A>(a)...); }

  template <typename... A>
  Logger With(A&&... args) const {
    return Logger(handler_->WithAttrs(ArgsToAttrs({ToArg(std::forward<A>(args))...})));
  }
  Logger WithGroup(std::string name) const { return Logger(handler_->WithGroup(std::move(name))); }

 private:
  std::shared_ptr<Handler> handler_;
};

// The process-wide default logger. Before SetDefault it is a TextHandler on
// standard error for Info and above.
Logger Default();
void SetDefault(Logger logger);

// The default handler's sink: standard error, one write per line.
Sink StandardErrorSink();

// Plain-text log. Print writes one line (a missing line feed is added).
void Print(std::string_view line);
// Redirects the plain-text log: `output` receives each line without date,
// time or trailing line feed. An empty function restores standard error.
void SetPlainOutput(std::function<void(std::string_view)> output);

}  // namespace util::log
