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

}  // namespace util
