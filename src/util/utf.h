// UTF-8 <-> UTF-16 conversion as the system boundary needs it: invalid
// UTF-8 bytes and lone surrogates become U+FFFD, nothing is ever dropped
// silently and nothing fails.
#pragma once

#include <string>
#include <string_view>

namespace util {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Decodes one UTF-8 sequence at text[pos]. Returns the code point, or
// U+FFFD for an invalid, overlong, surrogate or truncated sequence, and sets
// `size` to the number of bytes taken (1 for an invalid byte).
char32_t DecodeUtf8(std::string_view text, std::size_t pos, std::size_t& size);
void AppendUtf8(std::string& out, char32_t cp);

inline constexpr char32_t kReplacementChar = 0xFFFD;

// White space in the Unicode sense: the code points with the White_Space
// property (tab to carriage return, blank, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t cp);
// `text` without the white space at both ends; invalid UTF-8 is not white
// space.
std::string_view TrimSpace(std::string_view text);

// The length of the first piece of `text` to write when a write takes at
// most `limit` (> 1) UTF-16 units: `limit`, or one less where the piece
// would end between the two halves of a surrogate pair.
std::size_t Utf16PieceLength(std::u16string_view text, std::size_t limit);

// UTF-16 read in pieces (console input) to UTF-8: a high surrogate at the end
// of one piece waits for the next; lone surrogates become U+FFFD.
class Utf16StreamDecoder {
 public:
  std::string Feed(std::u16string_view piece);
  // What is still held at the end of the input.
  std::string Finish();

 private:
  char16_t pendingHigh_ = 0;
};

// Console input as UTF-8: the UTF-16 pieces that a console read gives,
// where a Ctrl-Z (U+001A) ends the input: the text before it is still
// delivered, nothing after it.
class ConsoleInputDecoder {
 public:
  std::string Feed(std::u16string_view piece);
  bool Ended() const { return ended_; }

 private:
  Utf16StreamDecoder decoder_;
  bool ended_ = false;
};

// UTF-8 written in pieces (console output) to UTF-16: a sequence cut at the
// end of one piece is completed by the next; invalid bytes become U+FFFD.
class Utf8StreamDecoder {
 public:
  std::u16string Feed(std::string_view piece);
  std::u16string Finish();

 private:
  std::string pending_;  // an incomplete sequence from the previous piece
};

}  // namespace util
