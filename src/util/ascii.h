// ASCII case: only the letters A-Z and a-z change, whatever the locale, for
// the names protocols and the system compare without regard to case (HTTP
// tokens, environment names, process image names).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace util {

constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string LowerAscii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return LowerAscii(c); });
  return out;
}

// Whether two texts are equal when their ASCII letters are lowered.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

}  // namespace util
