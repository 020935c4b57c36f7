/*
 * Turns a command line into words and builds a command line from words. Splitting skips blanks,
 * then lets ReadWord consume one word at a time from a shrinking view; composing escapes each
 * argument and joins them. Both directions follow the same quoting rules, so a change to how
 * ReadWord treats backslashes or quotation marks needs its counterpart in EscapeArg.
 */
#include "util/cmdline.h"

namespace util {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads one word from the front of `rest` (which starts with a non-blank)
// and removes it, together with the one separator that ends it.
std::string ReadWord(std::string_view& rest) {
  std::string word;
  bool quoted = false;
  // Backslashes are counted, not written, because their meaning depends on whether a quotation
  // mark ends the run.
  std::size_t slashes = 0;
  std::size_t i = 0;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      // With three backslashes, 3 / 2 writes one, and the odd one left over makes the quotation
      // mark literal.
      word.append(slashes / 2, '\\');
      if (slashes % 2 == 1) {
        word.push_back('"');
      } else if (quoted && i + 1 < rest.size() && rest[i + 1] == '"') {
        word.push_back('"');
        ++i;
        quoted = false;
      } else {
        quoted = !quoted;
      }
      slashes = 0;
      continue;
    }
    word.append(slashes, '\\');
    slashes = 0;
    if (IsBlank(c) && !quoted) {
      rest.remove_prefix(i + 1);
      return word;
    }
    word.push_back(c);
  }
  // A run at the end of the text is kept whole, and an unclosed quoted section is accepted as it
  // is.
  word.append(slashes, '\\');
  rest = {};
  return word;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  std::vector<std::string> words;
  std::string_view rest = commandLine;
  while (true) {
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    words.push_back(ReadWord(rest));
  }
  return words;
}

std::string EscapeArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool hasBlank = arg.find_first_of(" \t") != std::string_view::npos;
  const bool hasSpecial = arg.find_first_of("\"\\") != std::string_view::npos;
  if (!hasBlank && !hasSpecial) return std::string(arg);
  if (!hasSpecial) return "\"" + std::string(arg) + "\"";
  std::string out;
  if (hasBlank) out.push_back('"');
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      // The run is already in `out`: after one backslash, two more make three before the quotation
      // mark.
      if (c == '"') out.append(slashes + 1, '\\');  // double the run, escape the quote
      slashes = 0;
    }
    out.push_back(c);
  }
  if (hasBlank) {
    out.append(slashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string ComposeCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += EscapeArg(args[i]);
  }
  return line;
}

}  // namespace util
