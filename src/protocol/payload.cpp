#include "protocol/payload.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>

#include "os/path_defaults.h"
#include "util/pathrules.h"
#include "util/scope.h"
#include "util/unicode.h"
#include "util/utf.h"

namespace protocol {

// ---------------------------------------------------------------- writing

namespace {

void AppendString(std::string& out, std::string_view s) {
  out += boost::json::serialize(boost::json::string_view(s.data(), s.size()));
}

}  // namespace

std::string EncodeRunPayload(const RunPayload& p) {
  std::string out = "{\"executable\":";
  AppendString(out, p.Executable);
  out += ",\"arguments\":[";
  for (std::size_t i = 0; i < p.Arguments.size(); ++i) {
    if (i > 0) out += ',';
    AppendString(out, p.Arguments[i]);
  }
  out += "],\"workingDir\":";
  AppendString(out, p.WorkingDir);
  out += ",\"processID\":" + std::to_string(p.ProcessID);
  out += ",\"stdin\":" + std::to_string(p.Stdin);
  out += ",\"stdout\":" + std::to_string(p.Stdout);
  out += ",\"stderr\":" + std::to_string(p.Stderr);
  if (p.Channel != 0) out += ",\"channel\":" + std::to_string(p.Channel);
  if (p.ConsoleColumns != 0) out += ",\"consoleColumns\":" + std::to_string(p.ConsoleColumns);
  if (p.ConsoleRows != 0) out += ",\"consoleRows\":" + std::to_string(p.ConsoleRows);
  if (p.ConsoleSizes != 0) out += ",\"consoleSizes\":" + std::to_string(p.ConsoleSizes);
  if (p.Terminal != 0) out += ",\"terminal\":" + std::to_string(p.Terminal);
  out += '}';
  return out;
}

// ---------------------------------------------------------------- reading

namespace {

// Rewrites escapes of unpaired surrogates inside JSON strings to \uFFFD
// before the tokenizer sees them (the tokenizer rejects them, the protocol
// replaces them). Works across chunk boundaries: undecided bytes are held
// back until the next chunk or the end of the input.
class SurrogateFilter {
 public:
  // Appends the filtered form of `in` to `out`.
  void Feed(std::string_view in, std::string& out) {
    base_ = emitted_ - out.size();
    std::size_t i = 0;
    while (i < in.size()) {
      if (state_ == State::InString) {
        // A string's plain bytes pass unchanged, as one piece: only a
        // backslash or the closing quote changes the state.
        std::size_t plain = i;
        while (plain < in.size() && in[plain] != '\\' && in[plain] != '"') ++plain;
        out.append(in.data() + i, plain - i);
        position_ += plain - i;
        i = plain;
        if (i == in.size()) break;
      }
      Step(in[i++], out);
      ++position_;
    }
    emitted_ = base_ + out.size();
  }
  // The offset of the first byte of a \u escape that is no hex digit. The
  // filter keeps every byte where it was, so this is where the tokenizer
  // stops too; its own offset depends on how the escape was split.
  std::optional<std::size_t> FirstBadHexDigit() const { return badHex_; }
  // How many of the filtered bytes from offset `from` on the tokenizer may
  // take in one go (at most `available`): up to and including the first
  // letter outside a string. Given a literal (true, false, null) whole, the
  // tokenizer reports a misspelt one at its start, given byte by byte at
  // the first wrong letter; it is always given the first letter alone, so
  // that the report does not depend on how the body was split.
  std::size_t Take(std::size_t from, std::size_t available) {
    while (!cuts_.empty() && cuts_.front() <= from) cuts_.pop_front();
    return cuts_.empty() ? available : std::min(available, cuts_.front() - from);
  }
  // Releases what is held back at the end of the input.
  void Finish(std::string& out) {
    base_ = emitted_ - out.size();
    if (state_ == State::HighPending || state_ == State::LowEscape) {
      out += "\\uFFFD";
      out += held_.substr(6);
    } else {
      out += held_;
    }
    held_.clear();
    state_ = State::Outside;
    emitted_ = base_ + out.size();
  }

 private:
  enum class State { Outside, InString, Escape, Hex, HighPending, LowEscape };

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static unsigned Code(std::string_view escape) {  // "\uXXXX"
    unsigned v = 0;
    for (char c : escape.substr(2, 4)) v = v * 16 + static_cast<unsigned>(HexValue(c));
    return v;
  }

  void Step(char c, std::string& out) {
    switch (state_) {
      case State::Outside:
        out += c;
        if (c == '"') state_ = State::InString;
        if (c == 't' || c == 'f' || c == 'n') cuts_.push_back(base_ + out.size());
        return;
      case State::InString:
        if (c == '\\') {
          held_ = "\\";
          state_ = State::Escape;
          return;
        }
        out += c;
        if (c == '"') state_ = State::Outside;
        return;
      case State::Escape:
        held_ += c;
        if (c == 'u') {
          state_ = State::Hex;
          return;
        }
        out += held_;
        held_.clear();
        state_ = State::InString;
        return;
      case State::Hex:
        held_ += c;
        if (HexValue(c) < 0) {  // malformed: the tokenizer reports it
          NoteBadHex();
          Release(out);
          return;
        }
        if (held_.size() < 6) return;
        DecideSingle(out);
        return;
      case State::HighPending:
        // held_ = "\uD8xx", now expecting "\uDCxx".
        held_ += c;
        if ((held_.size() == 7 && c == '\\') || (held_.size() == 8 && c == 'u')) {
          if (held_.size() == 8) state_ = State::LowEscape;
          return;
        }
        // Not followed by an escape: the high surrogate stands alone.
        out += "\\uFFFD";
        held_.erase(0, 6);
        ReplayHeld(out);
        return;
      case State::LowEscape:
        held_ += c;
        if (HexValue(c) < 0) {
          NoteBadHex();
          out += "\\uFFFD";
          held_.erase(0, 6);
          Release(out);
          return;
        }
        if (held_.size() < 12) return;
        if (const unsigned low = Code(std::string_view(held_).substr(6)); low >= 0xDC00 && low <= 0xDFFF) {
          out += held_;
          held_.clear();
          state_ = State::InString;
          return;
        }
        // The second escape is no low surrogate: the first stands alone and
        // the second is judged on its own.
        out += "\\uFFFD";
        held_.erase(0, 6);
        DecideSingle(out);
        return;
    }
  }

  // held_ is one complete "\uXXXX".
  void DecideSingle(std::string& out) {
    const unsigned v = Code(held_);
    if (v >= 0xD800 && v <= 0xDBFF) {
      state_ = State::HighPending;
      return;
    }
    out += (v >= 0xDC00 && v <= 0xDFFF) ? std::string("\\uFFFD") : held_;
    held_.clear();
    state_ = State::InString;
  }

  // Outputs held bytes unchanged and goes back to plain string content.
  void Release(std::string& out) {
    out += held_;
    held_.clear();
    state_ = State::InString;
  }

  // Feeds the held bytes again from the in-string state.
  void ReplayHeld(std::string& out) {
    std::string replay;
    replay.swap(held_);
    state_ = State::InString;
    for (char ch : replay) Step(ch, out);
  }

  void NoteBadHex() {
    if (!badHex_) badHex_ = position_;
  }

  State state_ = State::Outside;
  std::string held_;
  std::size_t position_ = 0;  // of the byte being fed
  std::size_t emitted_ = 0;   // filtered bytes given out
  std::size_t base_ = 0;      // the offset of the output text's first byte
  std::deque<std::size_t> cuts_;  // offsets right after letters outside strings
  std::optional<std::size_t> badHex_;
};

enum class Field {
  None, Executable, Arguments, WorkingDir, ProcessID, Stdin, Stdout, Stderr, Channel, ConsoleColumns, ConsoleRows,
  ConsoleSizes, Terminal
};

struct FieldName {
  std::string_view key;
  Field field;
};
constexpr FieldName kFields[] = {
    {"executable", Field::Executable}, {"arguments", Field::Arguments}, {"workingDir", Field::WorkingDir},
    {"processID", Field::ProcessID},   {"stdin", Field::Stdin},         {"stdout", Field::Stdout},
    {"stderr", Field::Stderr},         {"channel", Field::Channel},     {"consoleColumns", Field::ConsoleColumns},
    {"consoleRows", Field::ConsoleRows},     {"consoleSizes", Field::ConsoleSizes},
    {"terminal", Field::Terminal},
};

Field MatchKey(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.key == key) return f.field;
  }
  for (const auto& f : kFields) {
    if (util::EqualFold(f.key, key)) return f.field;
  }
  return Field::None;
}

std::string_view FieldKey(Field f) {
  for (const auto& n : kFields) {
    if (n.field == f) return n.key;
  }
  return "";
}

bool IsNumberField(Field f) { return f >= Field::ProcessID; }
bool IsConsoleSide(Field f) { return f == Field::ConsoleColumns || f == Field::ConsoleRows; }

// Invalid UTF-8 becomes U+FFFD, one per invalid byte.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    util::AppendUtf8(out, util::DecodeUtf8(s, i, n));
    i += n;
  }
  return out;
}

// The tokenizer's events, mapped onto a RunPayload. Only what the record
// needs is kept: texts of skipped values are not collected, and everything
// kept (texts, keys being matched, number digits, argument entries) counts
// against kMaxKeptBytes.
class Handler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  RunPayload payload;
  std::optional<util::Error> typeError;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code& ec) {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    return BeginCompound("object", ec);
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    EndCompound();
    return true;
  }
  bool on_array_begin(boost::system::error_code& ec) {
    if (depth_ == 0) {
      TypeError("json: cannot unmarshal array into RunPayload");
      ++depth_;
      return true;
    }
    if (depth_ == 1 && field_ == Field::Arguments) {
      payload.Arguments.clear();
      inArguments_ = true;
      ++depth_;
      return true;
    }
    return BeginCompound("array", ec);
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (inArguments_ && depth_ == 2) inArguments_ = false;
    EndCompound();
    return true;
  }

  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code& ec) {
    if (depth_ == 1) return Keep(key_, s, ec);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code& ec) {
    if (depth_ == 1) {
      if (!Keep(key_, s, ec)) return false;
      field_ = MatchKey(Sanitize(key_));
      Uncharge(key_.size());
      key_.clear();
    }
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code& ec) {
    if (WantsText()) return Keep(text_, s, ec) && PathFits(text_, ec);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code& ec) {
    if (!WantsText()) {
      // Judged by its kind alone; its text is not kept.
      if (depth_ == 0) return TypeError("json: cannot unmarshal string into RunPayload");
      if (depth_ == 1 && field_ != Field::None) return ValueTypeError("string");
      return true;
    }
    if (!Keep(text_, s, ec) || !PathFits(text_, ec)) return false;
    std::string value = Sanitize(text_);
    // Each invalid byte became three (U+FFFD).
    if (!PathFits(value, ec)) return false;
    // Replacement characters may make the text longer than what arrived.
    if (value.size() > text_.size() && !Charge(value.size() - text_.size(), ec)) return false;
    text_.clear();
    if (inArguments_ && depth_ == 2) return AddArgument(std::move(value), ec);
    if (field_ == Field::Executable) payload.Executable = std::move(value);
    if (field_ == Field::WorkingDir) payload.WorkingDir = std::move(value);
    return true;
  }

  bool on_number_part(std::string_view s, boost::system::error_code& ec) {
    if (WantsNumber()) return Keep(number_, s, ec);
    return true;
  }
  bool on_int64(std::int64_t, std::string_view s, boost::system::error_code& ec) { return Number(s, ec); }
  bool on_uint64(std::uint64_t, std::string_view s, boost::system::error_code& ec) { return Number(s, ec); }
  bool on_double(double, std::string_view s, boost::system::error_code& ec) { return Number(s, ec); }

  bool on_bool(bool, boost::system::error_code& ec) { return Scalar("bool", ec); }
  bool on_null(boost::system::error_code& ec) {
    if (depth_ == 1 && field_ == Field::Arguments) {
      payload.Arguments.clear();
    } else if (inArguments_ && depth_ == 2) {
      return AddArgument({}, ec);
    }
    return true;  // a null anywhere else changes nothing
  }

  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

  // How many bytes the tokenizer may take at once: while a path is read,
  // no more than brings its text one unit past the system's limit (a byte
  // gives at most one unit), and otherwise one more than the limit, so that
  // the piece in which a path's key ends cannot pass it either (the key
  // takes 13 bytes of its own). The piece that passes the limit ends there,
  // so the refusal comes at the same byte however the record arrived: a
  // syntax error later in that string is never seen first.
  std::size_t PathRoom() const {
    const std::size_t limit =
        pathStyle == util::PathStyle::Posix ? util::kMaxPosixPathBytes : util::kMaxWindowsPathUnits;
    if (depth_ != 1 || (field_ != Field::Executable && field_ != Field::WorkingDir)) return limit + 1;
    const std::size_t used = util::PathLength(pathStyle, text_);
    return used < limit ? limit - used + 1 : 1;
  }

  // The budget shared with other records, how much of it this one holds,
  // and whether it ran out.
  SharedBudget shared;
  std::size_t sharedKept = 0;
  bool overBudget = false;
  // Set when the value held more than the decoder keeps.
  bool tooLarge = false;
  // The rules of the paths the record names, and the path field that
  // passed their length when one did.
  util::PathStyle pathStyle = util::PathStyle::Posix;
  std::optional<Field> tooLongPath;

 private:
  // Whether the string being read is kept: an element of the argument
  // list, or the value of a text field.
  bool WantsText() const {
    return (inArguments_ && depth_ == 2) ||
           (depth_ == 1 && (field_ == Field::Executable || field_ == Field::WorkingDir));
  }
  // Whether the digits of the number being read are kept: the value of a
  // number field (the text goes into its range error).
  bool WantsNumber() const { return depth_ == 1 && IsNumberField(field_); }

  // A path (the program, the working directory) longer than the system
  // takes is refused as soon as its text passes the limit: nothing more of
  // it is kept.
  bool PathFits(std::string_view text, boost::system::error_code& ec) {
    if (depth_ != 1 || !util::PathTooLong(pathStyle, text)) return true;
    tooLongPath = field_;
    ec = boost::json::error::exception;
    return false;
  }

  // Counts `n` more bytes kept; past the limit (this record's, or the
  // budget it shares) the tokenizer is stopped.
  bool Charge(std::size_t n, boost::system::error_code& ec) {
    kept_ += n;
    if (kept_ > kMaxKeptBytes) {
      tooLarge = true;
      ec = boost::json::error::exception;
      return false;
    }
    if (shared && n > 0) {
      if (!shared(static_cast<std::int64_t>(n))) {
        overBudget = true;
        ec = boost::json::error::exception;
        return false;
      }
      sharedKept += n;
    }
    return true;
  }
  // A key or number whose text is no longer held.
  void Uncharge(std::size_t n) {
    kept_ -= n;
    if (shared && n > 0 && n <= sharedKept) {
      shared(-static_cast<std::int64_t>(n));
      sharedKept -= n;
    }
  }
  bool Keep(std::string& into, std::string_view s, boost::system::error_code& ec) {
    if (!Charge(s.size(), ec)) return false;
    into += s;
    return true;
  }
  // One more element of the argument list; each costs its text and the
  // size of its entry.
  bool AddArgument(std::string value, boost::system::error_code& ec) {
    if (!Charge(sizeof(std::string), ec)) return false;
    payload.Arguments.push_back(std::move(value));
    return true;
  }

  bool TypeError(std::string text) {
    if (!typeError) typeError = util::Error::New(std::move(text));
    return true;
  }
  bool ValueTypeError(const std::string& kind) {
    std::string type = "string";
    if (field_ == Field::Arguments) type = "[]string";
    if (field_ == Field::ProcessID) type = "uint32";
    if (IsNumberField(field_) && field_ != Field::ProcessID) type = "uint64";
    if (IsConsoleSide(field_)) type = "int16";
    return TypeError("json: cannot unmarshal " + kind + " into RunPayload field " + std::string(FieldKey(field_)) +
                     " of type " + type);
  }
  // A value of the wrong kind as an element of the argument list: an empty
  // text takes its place.
  bool ArgumentTypeError(const std::string& kind, boost::system::error_code& ec) {
    TypeError("json: cannot unmarshal " + kind + " into RunPayload field arguments of type string");
    return AddArgument({}, ec);
  }

  // A value that is neither a string nor a number nor null.
  bool Scalar(const char* kind, boost::system::error_code& ec) {
    if (depth_ == 0) return TypeError(std::string("json: cannot unmarshal ") + kind + " into RunPayload");
    if (inArguments_ && depth_ == 2) return ArgumentTypeError(kind, ec);
    if (depth_ == 1 && field_ != Field::None) return ValueTypeError(kind);
    return true;
  }

  bool BeginCompound(const char* kind, boost::system::error_code& ec) {
    bool ok = true;
    if (depth_ == 1 && field_ != Field::None) {
      ValueTypeError(kind);
    } else if (inArguments_ && depth_ == 2) {
      ok = ArgumentTypeError(kind, ec);
    }
    ++depth_;
    return ok;
  }
  void EndCompound() { --depth_; }

  bool Number(std::string_view last, boost::system::error_code& ec) {
    if (depth_ == 0) return TypeError("json: cannot unmarshal number into RunPayload");
    if (inArguments_ && depth_ == 2) return ArgumentTypeError("number", ec);
    if (depth_ != 1 || field_ == Field::None) return true;
    if (!IsNumberField(field_)) return ValueTypeError("number");
    if (!Keep(number_, last, ec)) return false;
    const std::string text = std::move(number_);
    number_.clear();
    Uncharge(text.size());
    std::uint64_t max = field_ == Field::ProcessID ? 0xFFFFFFFFull : ~0ull;
    if (IsConsoleSide(field_)) max = kMaxConsoleSide;
    std::uint64_t v = 0;
    const bool digitsOnly = text.find_first_not_of("0123456789") == std::string::npos;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (!digitsOnly || r.ec != std::errc() || r.ptr != text.data() + text.size() || v > max) {
      return ValueTypeError("number " + text);
    }
    switch (field_) {
      case Field::ProcessID: payload.ProcessID = static_cast<std::uint32_t>(v); break;
      case Field::Stdin: payload.Stdin = v; break;
      case Field::Stdout: payload.Stdout = v; break;
      case Field::Stderr: payload.Stderr = v; break;
      case Field::Channel: payload.Channel = v; break;
      case Field::ConsoleColumns: payload.ConsoleColumns = static_cast<std::uint16_t>(v); break;
      case Field::ConsoleRows: payload.ConsoleRows = static_cast<std::uint16_t>(v); break;
      case Field::ConsoleSizes: payload.ConsoleSizes = v; break;
      case Field::Terminal: payload.Terminal = v; break;
      default: break;
    }
    return true;
  }

  int depth_ = 0;  // 1 inside the top-level object
  Field field_ = Field::None;
  bool inArguments_ = false;
  std::size_t kept_ = 0;
  std::string key_;
  std::string text_;
  std::string number_;
};

boost::json::parse_options Options() {
  boost::json::parse_options o;
  o.allow_invalid_utf8 = true;  // replaced by U+FFFD in the handler
  o.max_depth = kMaxDepth;
  return o;
}

util::Error SyntaxError(const boost::system::error_code& ec, std::size_t offset) {
  return util::Error::New("json: " + ec.message() + " at offset " + std::to_string(offset));
}

}  // namespace

util::Result<RunPayload> DecodeRunPayload(const ByteReader& read, const SharedBudget& shared) {
  boost::json::basic_parser<Handler> parser(Options());
  parser.handler().shared = shared;
  parser.handler().pathStyle = os::NativePathDefaults().style;
  auto giveBack = util::scope_exit([&] {
    Handler& h = parser.handler();
    if (h.shared && h.sharedKept > 0) h.shared(-static_cast<std::int64_t>(h.sharedKept));
    h.sharedKept = 0;
  });
  SurrogateFilter filter;
  std::string pending;  // filtered bytes not yet taken by the tokenizer
  std::size_t consumed = 0;
  bool sawNonSpace = false;
  bool atEnd = false;
  char chunk[16384];
  while (!parser.done()) {
    if (pending.empty() && !atEnd) {
      const std::size_t n = TRY(read(chunk, sizeof chunk));
      if (n == 0) {
        atEnd = true;
        filter.Finish(pending);
      } else {
        filter.Feed(std::string_view(chunk, n), pending);
      }
      if (!sawNonSpace && pending.find_first_not_of(" \t\r\n") != std::string::npos) sawNonSpace = true;
      if (pending.empty() && !atEnd) continue;
    }
    boost::system::error_code ec;
    const std::size_t take = std::min(filter.Take(consumed, pending.size()), parser.handler().PathRoom());
    const std::size_t used = parser.write_some(!atEnd || take < pending.size(), pending.data(), take, ec);
    consumed += used;
    pending.erase(0, used);
    if (ec) {
      if (parser.handler().tooLarge) {
        return util::Fail("json: the value holds more than " + std::to_string(kMaxKeptBytes) + " bytes of text");
      }
      if (parser.handler().overBudget) return util::Fail(std::string(kSharedBudgetText));
      if (const auto field = parser.handler().tooLongPath) {
        return util::Fail("json: " + std::string(FieldKey(*field)) + " is longer than a path may be (" +
                          util::PathLimitText(parser.handler().pathStyle) + ")");
      }
      if (!sawNonSpace) return util::Fail("EOF");
      if (atEnd && (ec == boost::json::error::incomplete || ec == boost::json::error::syntax) && pending.empty()) {
        return util::Fail("unexpected EOF");
      }
      const auto badHex = filter.FirstBadHexDigit();
      if (ec == boost::json::error::expected_hex_digit && badHex) return util::Fail(SyntaxError(ec, *badHex));
      return util::Fail(SyntaxError(ec, consumed));
    }
    if (atEnd && !parser.done()) return util::Fail(sawNonSpace ? "unexpected EOF" : "EOF");
  }
  Handler& h = parser.handler();
  if (h.typeError) return util::Fail(*h.typeError);
  return std::move(h.payload);
}

util::Result<RunPayload> DecodeRunPayload(std::string_view text) {
  std::size_t pos = 0;
  return DecodeRunPayload([&](char* buf, std::size_t size) -> util::Result<std::size_t> {
    const std::size_t n = std::min(size, text.size() - pos);
    std::memcpy(buf, text.data() + pos, n);
    pos += n;
    return n;
  });
}

}  // namespace protocol
