// The escaping of file paths on the elevated command line: a URL query
// component, so that a path travels as one command-line word with neither
// blanks nor quotation marks in it.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace elevator {

// "A"-"Z", "a"-"z", "0"-"9", "-", "_", ".", "~" stay; a space becomes "+";
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view text);

// The reverse: "+" becomes a space, "%" and two hexadecimal digits (either
// case) the byte they denote, every other byte stands for itself. A "%" not
// followed by two hexadecimal digits fails with
//   invalid URL escape "%zz"
// naming the "%" and at most the two bytes after it; bytes that are not
// printable are written as escapes inside the quotation marks (\n, \x01).
util::Result<std::string> QueryUnescape(std::string_view text);

// `text` in double quotation marks as a message shows it: printable ASCII
// and valid UTF-8 from U+00A0 on stand for themselves; quotation marks and
// backslashes get a backslash; controls and invalid bytes become escapes
// (\n, \x01, \u0085, \xff).
std::string Quote(std::string_view text);

}  // namespace elevator
