/*
 * Two separate ways of writing bytes as text. QueryEscape and QueryUnescape carry file paths
 * across the elevated command line and are exact inverses for any bytes, NUL included. Quote
 * serves messages only, QueryUnescape's own error among them, and nothing here reads its form
 * back. The functions keep no state.
 */
#include "elevator/escape.h"

#include "util/utf.h"

namespace elevator {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative, so that no digit's value can be mistaken for a failure.
  return -1;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHexLower[c >> 4];
            out += kHexLower[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t size = 1;
    const char32_t cp = util::DecodeUtf8(text, i, size);
    // An invalid sequence decodes to U+FFFD, but the text may also hold a genuine U+FFFD, so its
    // three bytes are compared to tell the two apart. Only one byte is consumed for an invalid
    // sequence, which lets decoding restart at the next byte and keeps valid characters after it.
    if (cp == util::kReplacementChar && text.substr(i, size) != "\xEF\xBF\xBD") {
      out += "\\x";
      out += kHexLower[c >> 4];
      out += kHexLower[c & 0xF];
      size = 1;
    } else if (cp < 0xA0) {
      out += "\\u00";
      out += kHexLower[(cp >> 4) & 0xF];
      out += kHexLower[cp & 0xF];
    } else {
      out += text.substr(i, size);
    }
    i += size;
  }
  out += '"';
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 0xF];
    }
  }
  return out;
}

util::Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A digit past the end counts as invalid, so "%4" at the end of the text fails like "%zz";
      // substr then shortens the quoted part to what is there.
      const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return util::Fail("invalid URL escape " + Quote(text.substr(i, 3)));
      // For "%2F" this is 2 * 16 + 15 = 47, the slash. The index moves over two digits here and
      // the loop's own step passes the third character.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace elevator
