// Splitting a Windows command line into words. The same rules apply to the
// first word (the program's path) as to all others, unlike
// CommandLineToArgvW, which treats the first word specially.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util {

// Splits `commandLine` (UTF-8) into words:
// - blanks and tabs outside a quoted section separate words; runs of them
//   count as one separator, and leading ones are skipped;
// - 2n backslashes and a quotation mark give n backslashes and switch the
//   quoted section on or off; inside a quoted section, two quotation marks
//   in a row give one literal quotation mark and end the section;
// - 2n+1 backslashes and a quotation mark give n backslashes and a literal
//   quotation mark;
// - other backslashes and every other character stand for themselves;
// - a word may be empty ("").
// An empty text gives no words.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// Encodes one argument so that SplitCommandLine (and CommandLineToArgvW)
// gives it back unchanged:
//   ""          → ""
//   abc         → abc                 (no blank, tab, quote or backslash)
//   a b         → "a b"
//   C:\dir\     → C:\dir\             (backslashes alone stay single)
//   a\"b        → a\\\"b             (backslashes before a quote doubled, quote escaped)
//   C:\a b\     → "C:\a b\\"          (a trailing run doubled before the closing quote)
std::string EscapeArg(std::string_view arg);

// The encoded arguments joined by single blanks.
std::string ComposeCommandLine(const std::vector<std::string>& args);

}  // namespace util
