/*
 * Renders log records as text and holds the process-wide outputs. A Logger call turns its
 * arguments into attributes, stamps the time and passes a record to its handler; the text handler
 * joins level, message and attributes and gives its sink one finished string. Deriving a handler
 * copies it, so loggers that share the first one are unaffected. The default handler and the
 * plain-text redirect sit in mutex-guarded slots, from which callers take a shared pointer and use
 * it outside the lock.
 */
#include "util/log.h"

#include <charconv>
#include <memory>
#include <mutex>

#include "util/utf.h"
#include "util/unicode.h"

namespace util::log {

std::string LevelName(Level level) {
  auto name = [](const char* base, int offset) {
    std::string s = base;
    if (offset > 0) s += "+" + std::to_string(offset);
    if (offset < 0) s += std::to_string(offset);
    return s;
  };
  // The tests run upwards, so a level in between takes the lower name: 6 is below LevelError and
  // gives WARN+2. Levels under LevelDebug land here too, with the minus sign coming from the
  // number itself: -6 gives DEBUG-2.
  if (level < LevelInfo) return name("DEBUG", level - LevelDebug);
  if (level < LevelWarn) return name("INFO", level - LevelInfo);
  if (level < LevelError) return name("WARN", level - LevelWarn);
  return name("ERROR", level - LevelError);
}

namespace {

// Strips trailing zeros (and a trailing dot) of a fraction written with
// `digits` digits: 500 with 3 digits gives ".5", 0 gives "".
std::string Fraction(std::uint64_t value, int digits) {
  // Filling from the right keeps leading zeros: 50 with 3 digits becomes "050", then ".05".
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    s[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s.empty() ? s : "." + s;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  // Negating in unsigned arithmetic also covers the smallest 64-bit value, whose magnitude does
  // not fit the signed type.
  const std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string s;
  if (u < 1000) {
    s = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    // The two escaped bytes are the micro sign in UTF-8; 1500 gives 1.5 with that unit.
    s = std::to_string(u / 1000) + Fraction(u % 1000, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    s = std::to_string(u / 1000000) + Fraction(u % 1000000, 6) + "ms";
  } else {
    const std::uint64_t secs = u / 1000000000;
    s = std::to_string(secs % 60) + Fraction(u % 1000000000, 9) + "s";
    const std::uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      // Zero minutes and seconds stay once hours are shown: 3600 seconds give 1h0m0s. Hours are
      // the largest unit, so 90000 seconds give 25h0m0s.
      if (mins / 60 > 0) s = std::to_string(mins / 60) + "h" + s;
    }
  }
  return negative ? "-" + s : s;
}

std::string FormatValue(const Value& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char buf[64];
      // Without a format, to_chars writes the shortest text that reads back as the same double,
      // whatever the locale. It adds no terminator, so r.ptr marks the end.
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, r.ptr);
    }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const util::Error& e) const { return e.Message(); }
    std::string operator()(Duration d) const { return FormatDuration(d); }
  };
  return std::visit(Visitor{}, value);
}

namespace {

const char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

// A backslash alone does not call for quotes: C:\dir stays bare, while C:\a b is quoted and its
// backslash doubled.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    std::size_t n;
    // A properly encoded replacement character takes three bytes, so a length of one tells an
    // invalid byte from it.
    const char32_t r = DecodeUtf8(s, i, n);
    if (n == 1 && r == kReplacementChar) return true;  // invalid UTF-8
    // Not printable covers the spaces beyond ASCII too (Zs, Zl, Zp, Cc).
    if (!util::IsPrintable(r)) return true;
    i += n;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    const char32_t r = DecodeUtf8(s, i, n);
    if (n == 1 && r == kReplacementChar) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      // Skips just the bad byte, so that decoding resumes at the very next one.
      i += 1;
      continue;
    }
    // Must come before the switch, whose `continue` statements go straight to the loop's next
    // character.
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (util::IsPrintable(r)) {
      AppendUtf8(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
  out += "\"";
  return out;
}

namespace {

std::string Text(std::string_view s) { return NeedsQuoting(s) ? Quote(s) : std::string(s); }

}  // namespace

void AppendAttr(std::string& out, std::string_view prefix, const Attr& a) {
  out += ' ';
  // Prefix and key are quoted as one text: "g." and "a b" give "g.a b" inside a single pair of
  // quotes.
  out += Text(std::string(prefix) + a.key);
  out += '=';
  if (std::holds_alternative<std::string>(a.value) || std::holds_alternative<util::Error>(a.value)) {
    out += Text(FormatValue(a.value));
  } else {
    out += FormatValue(a.value);  // numbers, booleans and durations never need quotes
  }
}

TextHandler::TextHandler(Sink sink, Level minLevel) : sink_(std::move(sink)), minLevel_(minLevel) {}

std::string TextHandler::FormatBody(const Record& r) const {
  std::string line = LevelName(r.level);
  line += ' ';
  line += r.message;
  // Needs no separator, because AppendAttr starts each attribute with a blank.
  line += preformatted_;
  for (const Attr& a : r.attrs) AppendAttr(line, prefix_, a);
  return line;
}

Result<void> TextHandler::Handle(const Record& r) {
  std::string line = FormatLocalTime(r.time);
  line += ' ';
  line += FormatBody(r);
  line += '\n';
  sink_(line);
  return {};
}

std::shared_ptr<Handler> TextHandler::WithAttrs(std::vector<Attr> attrs) {
  auto h = std::make_shared<TextHandler>(*this);
  // Rendered with the prefix in force now, so later groups do not touch these: a=1, then group g,
  // then b=2 gives " a=1 g.b=2".
  for (const Attr& a : attrs) AppendAttr(h->preformatted_, prefix_, a);
  return h;
}

std::shared_ptr<Handler> TextHandler::WithGroup(std::string name) {
  auto h = std::make_shared<TextHandler>(*this);
  // Groups nest by appending: g, then h, gives "g.h.". An empty name adds nothing, not even the
  // dot.
  if (!name.empty()) h->prefix_ += name + ".";
  return h;
}

// Pairs arguments from left to right: 5, "a", 1, "b" gives !BADKEY=5, a=1 and !BADKEY=b, the last
// because no argument follows it.
std::vector<Attr> ArgsToAttrs(std::vector<Arg> args) {
  std::vector<Attr> attrs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (auto* a = std::get_if<Attr>(&args[i])) {
      attrs.push_back(std::move(*a));
      continue;
    }
    Value& v = std::get<Value>(args[i]);
    if (auto* key = std::get_if<std::string>(&v); key != nullptr && i + 1 < args.size()) {
      Arg& next = args[i + 1];
      if (auto* nv = std::get_if<Value>(&next)) {
        attrs.push_back(Attr{std::move(*key), std::move(*nv)});
      } else {
        // A key followed by a ready attribute: the attribute's value is taken.
        attrs.push_back(Attr{std::move(*key), std::move(std::get<Attr>(next).value)});
      }
      // The next argument was used up as the value, so it must not be read again as a key.
      ++i;
      continue;
    }
    attrs.push_back(Attr{std::string(kBadKey), std::move(v)});
  }
  return attrs;
}

// Asks the handler again because callers can come here without going through Log. The handler must
// not be null, and its error is dropped, so a failed write does not reach the caller.
void Logger::LogAttrs(Level level, std::string_view message, std::vector<Attr> attrs) const {
  if (!handler_->Enabled(level)) return;
  Record r{Clock::now(), level, std::string(message), std::move(attrs)};
  (void)handler_->Handle(r);
}

namespace {

// The process-wide logging state is never destroyed: detached threads may
// still log while the process exits.
// A shared pointer that threads load and replace. std::atomic of a
// shared_ptr would do, but libc++ 16 (the fuzz build's library) has none.
template <typename T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<T> value = nullptr) : value_(std::move(value)) {}
  // The returned copy keeps the object alive even if another thread replaces it meanwhile.
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    // After the swap the parameter holds the old value, which is released after the lock, so its
    // destructor does not run under the mutex.
    value_.swap(value);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

SharedSlot<Handler>& DefaultHandler() {
  static auto* h = new SharedSlot<Handler>(std::make_shared<TextHandler>(StandardErrorSink()));
  return *h;
}

using PlainOutput = std::function<void(std::string_view)>;

SharedSlot<const PlainOutput>& PlainRedirect() {
  // Starts out null, which Print takes as not redirected.
  static auto* out = new SharedSlot<const PlainOutput>();
  return *out;
}

}  // namespace

// The logger keeps the handler loaded here; a later SetDefault does not change loggers already
// handed out.
Logger Default() { return Logger(DefaultHandler().load()); }

void SetDefault(Logger logger) { DefaultHandler().store(logger.GetHandler()); }

void Print(std::string_view line) {
  // Removes one line feed at most, so that the one added below does not double it; "a\n\n" still
  // keeps one.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // The function runs outside the lock, so it may itself call SetPlainOutput, and several threads
  // may be in it at once.
  if (auto out = PlainRedirect().load()) {
    (*out)(line);
    return;
  }
  std::string text = FormatLocalTime(Clock::now());
  text += ' ';
  text += line;
  text += '\n';
  StandardErrorSink()(text);
}

void SetPlainOutput(std::function<void(std::string_view)> output) {
  // An empty function is stored as null; wrapped in a pointer it would pass Print's test and throw
  // when called.
  if (output) {
    PlainRedirect().store(std::make_shared<const PlainOutput>(std::move(output)));
  } else {
    PlainRedirect().store(nullptr);
  }
}

}  // namespace util::log
