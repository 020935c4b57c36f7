/*
 * Looks up code points in generated tables by binary search and compares UTF-8 texts by their
 * folded code points. EqualFold reads both texts through CodeAt and folds with SimpleFold only
 * where the code points differ.
 */
#include "util/unicode.h"

#include <algorithm>
#include <cstdint>

#include "util/utf.h"

namespace util {

namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};
struct CodeMapping {
  char32_t from;
  char32_t to;
};

#include "util/unicode_tables.inc"

// The code point at `pos`, or for an invalid byte a value outside Unicode
// that stands for that byte alone.
char32_t CodeAt(std::string_view s, std::size_t pos, std::size_t& size) {
  const char32_t r = DecodeUtf8(s, pos, size);
  // DecodeUtf8 reports errors as U+FFFD too, but with size 1. Byte FF gives 0x1100FF, so different
  // invalid bytes stay unequal.
  if (r == 0xFFFD && !(size == 3 && s.substr(pos, 3) == "\xEF\xBF\xBD")) {
    return 0x110000 + static_cast<unsigned char>(s[pos]);
  }
  return r;
}

}  // namespace

bool IsPrintable(char32_t r) {
  if (r == 0x20) return true;
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                    [](char32_t v, const CodeRange& range) { return v < range.first; });
  // Only the range just before the found one can hold r, given sorted ranges that do not overlap.
  return it != std::begin(kPrintable) && r <= std::prev(it)->last;
}

char32_t SimpleFold(char32_t r) {
  const auto* it = std::lower_bound(std::begin(kSimpleFold), std::end(kSimpleFold), r,
                                    [](const CodeMapping& m, char32_t v) { return m.from < v; });
  return it != std::end(kSimpleFold) && it->from == r ? it->to : r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t n, m;
    const char32_t x = CodeAt(a, i, n);
    const char32_t y = CodeAt(b, j, m);
    if (x != y && SimpleFold(x) != SimpleFold(y)) return false;
    // The sizes may differ: "K" takes one byte and U+212A three.
    i += n;
    j += m;
  }
  return i == a.size() && j == b.size();
}

}  // namespace util
