/*
 * Checks case folding limited to ASCII letters: a table of pairs goes through EqualFoldAscii, then
 * one mixed string through LowerAscii.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "util/ascii.h"

namespace {

TEST(Ascii, OnlyAsciiLettersFold) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"100-Continue", "100-continue", true},
      {"SERVICES.EXE", "services.exe", true},
      {"services.ex", "services.exe", false},
      {"[", "{", false},                // 'Z' + 1 and 'z' + 1 are not letters
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::EqualFoldAscii(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
  }
  // The equals sign, colon, backslash and both bytes of É must come back unchanged.
  EXPECT_EQ(util::LowerAscii("SystemRoot=C:\\\xc3\x89"), "systemroot=c:\\\xc3\x89");
}

}  // namespace
