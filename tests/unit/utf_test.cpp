#include <gtest/gtest.h>

#include "util/utf.h"

namespace {

TEST(Utf, Utf8ToUtf16) {
  const struct {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xF0\x9F\x98\x85", u"\U0001F605"},
      {"a\xFF" "b", u"a\uFFFDb"},             // invalid byte
      {"\xE2\x82", u"\uFFFD\uFFFD"},          // truncated sequence: one U+FFFD per byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},          // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(util::Utf8ToUtf16(c.in), c.out) << c.in;
}

TEST(Utf, Utf16ToUtf8) {
  const struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9"},
      {u"\U0001F605", "\xF0\x9F\x98\x85"},
      {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},                  // lone high surrogate
      {std::u16string{char16_t(0xDC00), u'a'}, "\xEF\xBF\xBD" "a"},           // lone low surrogate
      {std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE05)}, "\xEF\xBF\xBD\xF0\x9F\x98\x85"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::Utf16ToUtf8(c.in), c.out);
}

}  // namespace
