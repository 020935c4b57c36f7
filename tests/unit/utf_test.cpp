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

namespace {

TEST(Utf, Utf16StreamJoinsSplitPairs) {
  util::Utf16StreamDecoder d;
  const std::u16string pair = u"\U0001F605";
  EXPECT_EQ(d.Feed(std::u16string(u"a") + pair[0]), "a");
  EXPECT_EQ(d.Feed(std::u16string(1, pair[1]) + u"b"), "\xF0\x9F\x98\x85" "b");
  EXPECT_EQ(d.Feed(std::u16string(1, pair[0])), "");
  EXPECT_EQ(d.Finish(), "\xEF\xBF\xBD");  // never completed
  EXPECT_EQ(d.Feed(std::u16string(1, pair[1])), "\xEF\xBF\xBD");  // a low surrogate alone
}

// Console writes go out in pieces of a bounded length; no piece ends
// between the halves of a surrogate pair, and the pieces cover the text.
TEST(Utf, Utf16PiecesKeepPairsWhole) {
  const char16_t high = u"\U0001F605"[0], low = u"\U0001F605"[1];
  struct Case {
    std::u16string text;
    std::size_t limit;
    std::size_t length;
  };
  const Case cases[] = {
      {u"abc", 4, 3},                                        // shorter than the limit
      {u"abcd", 4, 4},                                       // exactly the limit
      {u"abc" + std::u16string{high, low}, 4, 3},            // a pair across the bound
      {u"ab" + std::u16string{high, low} + u"c", 4, 4},      // a pair just inside
      {u"abc" + std::u16string{high} + u"d", 4, 4},          // a lone high half is cut like any unit
      {u"abc" + std::u16string{low, high}, 4, 4},            // a low half ends a piece
      {std::u16string{high, low, high, low}, 3, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::Utf16PieceLength(c.text, c.limit), c.length) << c.limit;
  }
  // Cut in pieces of at most 16384 units, a long line of emoji stays whole.
  std::u16string line;
  for (int i = 0; i < 20000; ++i) line += std::u16string{high, low};
  std::u16string_view rest(line);
  std::string joined;
  while (!rest.empty()) {
    const std::size_t n = util::Utf16PieceLength(rest, 16384);
    ASSERT_GT(n, 0u);
    joined += util::Utf16ToUtf8(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  EXPECT_EQ(joined, util::Utf16ToUtf8(line));
}

TEST(Utf, Utf8StreamCompletesCutSequences) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x85z";
  // Every way of cutting the text in two gives the same UTF-16.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    util::Utf8StreamDecoder d;
    std::u16string out = d.Feed(text.substr(0, cut));
    out += d.Feed(text.substr(cut));
    out += d.Finish();
    EXPECT_EQ(out, u"a\u00E9\u20AC\U0001F605z") << cut;
  }
  util::Utf8StreamDecoder d;
  EXPECT_EQ(d.Feed("x\xFF"), u"x\uFFFD");             // invalid at once
  EXPECT_EQ(d.Feed("\xE2\x82"), u"");                 // held
  EXPECT_EQ(d.Feed("!"), u"\uFFFD\uFFFD!");           // broken off: each byte replaced
  EXPECT_EQ(d.Feed("\xED\xA0"), u"\uFFFD\uFFFD");     // a surrogate's prefix is never held
  EXPECT_EQ(d.Feed("\xF0\x9F"), u"");
  EXPECT_EQ(d.Finish(), u"\uFFFD\uFFFD");             // the input ends inside a sequence
}

}  // namespace

namespace {

TEST(Utf, ConsoleInputEndsAtCtrlZ) {
  util::ConsoleInputDecoder d;
  const std::u16string pair = u"\U0001F605";
  EXPECT_EQ(d.Feed(std::u16string(u"line one\r\n") + pair[0]), "line one\r\n");
  EXPECT_FALSE(d.Ended());
  // The text before Ctrl-Z arrives (the pair completed), nothing after it.
  EXPECT_EQ(d.Feed(std::u16string(1, pair[1]) + u"t\u00E9xt\x1A" u"after"), "\xF0\x9F\x98\x85t\xC3\xA9xt");
  EXPECT_TRUE(d.Ended());
  EXPECT_EQ(d.Feed(u"more"), "");

  util::ConsoleInputDecoder alone;
  EXPECT_EQ(alone.Feed(u"\x1A"), "");  // Ctrl-Z alone: the end at once
  EXPECT_TRUE(alone.Ended());
  util::ConsoleInputDecoder cut;
  EXPECT_EQ(cut.Feed(std::u16string(1, pair[0]) + u"\x1A"), "\xEF\xBF\xBD");  // a pair that never completes
}

}  // namespace
