// Unicode properties the program needs, from tables made at build time out
// of the Unicode Character Database: which code points are printable, and
// simple case folding.
#pragma once

#include <string_view>

namespace util {

// Printable: a letter, mark, number, punctuation or symbol (general
// categories L, M, N, P, S), or the ASCII blank. Controls, format
// characters, spaces other than the blank, surrogates, private use and
// unassigned code points are not.
bool IsPrintable(char32_t r);

// The simple case folding of `r` (CaseFolding.txt, statuses C and S): 'K'
// and U+212A KELVIN SIGN give 'k'; a code point without one is itself.
char32_t SimpleFold(char32_t r);

// Whether two UTF-8 texts are equal under simple case folding, code point
// by code point. Invalid bytes compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace util
