// The Unicode properties made from the Unicode Character Database at build
// time: printability and simple case folding.
#include <gtest/gtest.h>

#include "util/unicode.h"

namespace {

TEST(Unicode, Printable) {
  const struct {
    char32_t r;
    bool printable;
  } cases[] = {
      {U' ', true},       {U'a', true},      {0xE9, true},      {0x1F600, true},  // letters, symbols
      {0x0301, true},     {0x0661, true},    {0x3002, true},                     // mark, number, punctuation
      {0x4E00, true},     {0x9FA5, true},    {0xAC00, true},                     // inside ranges of the database
      {0x1F, false},      {0x7F, false},     {0x85, false},                      // controls
      {0xA0, false},      {0x2028, false},   {0x3000, false},                    // other spaces, separators
      {0xAD, false},      {0x200B, false},   {0xFEFF, false},                    // format characters
      {0xD800, false},    {0xE000, false},   {0x10FFFD, false},                  // surrogate, private use
      {0x0378, false},    {0xFFFF, false},   {0x2FFFF, false},   {0x110000, false},  // unassigned, beyond
  };
  for (const auto& c : cases) EXPECT_EQ(util::IsPrintable(c.r), c.printable) << std::hex << +c.r;
}

TEST(Unicode, SimpleFolding) {
  const struct {
    char32_t from, to;
  } folds[] = {
      {U'K', U'k'},  {0x212A, U'k'}, {0x017F, U's'}, {U'k', U'k'},  {0x00C9, 0x00E9},
      {0x1E9E, 0xDF}, {0xDF, 0xDF},  {0x0130, 0x0130}, {0x03A3, 0x03C3}, {0x10400, 0x10428},
  };
  for (const auto& f : folds) EXPECT_EQ(util::SimpleFold(f.from), f.to) << std::hex << +f.from;

  const struct {
    const char* a;
    const char* b;
    bool equal;
  } texts[] = {
      {"workingDir", "WORKINGDIR", true},
      {"workingDir", "wor\xE2\x84\xAAingDir", true},  // KELVIN SIGN
      {"stdin", "\xC5\xBFTDIN", true},                 // LONG S
      {"stdin", "stdi", false},
      {"stdin", "stdinx", false},
      {"\xFF", "\xFF", true},                          // invalid bytes as themselves
      {"\xFF", "\xFE", false},
      {"\xFF", "\xEF\xBF\xBD", false},                 // not the replacement character
  };
  for (const auto& t : texts) EXPECT_EQ(util::EqualFold(t.a, t.b), t.equal) << t.a << " / " << t.b;
}

}  // namespace
