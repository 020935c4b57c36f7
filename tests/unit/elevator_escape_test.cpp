// The escaping of paths on the elevated command line, against the public
// query-component tables of Go's net/url and the cases of the elevated mode.
#include <gtest/gtest.h>

#include "elevator/escape.h"
#include "support/corpora.h"

namespace {

using elevator::QueryEscape;
using elevator::QueryUnescape;
using testing_support::CorpusPath;
using testing_support::ReadJsonLines;

std::string Text(const boost::json::value& v) { return std::string(v.as_string()); }

TEST(QueryEscape, PublicTable) {
  for (const auto& c : ReadJsonLines(CorpusPath("urlescape/query_escape.jsonl"))) {
    const std::string input = Text(c.at("input"));
    EXPECT_EQ(QueryEscape(input), Text(c.at("output"))) << c.at("id");
    const auto back = QueryUnescape(QueryEscape(input));
    ASSERT_TRUE(back.has_value()) << c.at("id");
    EXPECT_EQ(*back, input) << c.at("id");
  }
}

TEST(QueryUnescape, PublicTable) {
  for (const auto& c : ReadJsonLines(CorpusPath("urlescape/query_unescape.jsonl"))) {
    const auto r = QueryUnescape(Text(c.at("input")));
    if (c.at("error").as_bool()) {
      ASSERT_FALSE(r.has_value()) << c.at("id");
      EXPECT_EQ(r.error().Message(), Text(c.at("error_message"))) << c.at("id");
    } else {
      ASSERT_TRUE(r.has_value()) << c.at("id") << ": " << r.error().Message();
      EXPECT_EQ(*r, Text(c.at("output"))) << c.at("id");
    }
  }
}

// The path escape is a different rule ("+" stays, a space is %20): only
// the cases on which both rules agree must unescape the same.
TEST(QueryUnescape, AgreesWithPathTableWhereNoPlusOccurs) {
  int compared = 0;
  for (const auto& c : ReadJsonLines(CorpusPath("urlescape/path_unescape.jsonl"))) {
    const std::string input = Text(c.at("input"));
    if (input.find('+') != std::string::npos || c.at("error").as_bool()) continue;
    const auto r = QueryUnescape(input);
    ASSERT_TRUE(r.has_value()) << c.at("id");
    EXPECT_EQ(*r, Text(c.at("output"))) << c.at("id");
    ++compared;
  }
  EXPECT_GT(compared, 5);
}

TEST(QueryEscape, PathsOfBothPlatforms) {
  const struct {
    std::string path;
    std::string escaped;
  } cases[] = {
      {"C:\\Users\\A B\\AppData\\Local\\Temp\\tolvane-runas-42\\parameters.json",
       "C%3A%5CUsers%5CA+B%5CAppData%5CLocal%5CTemp%5Ctolvane-runas-42%5Cparameters.json"},
      {"/tmp/with space/tolvane-runas-7/result.json", "%2Ftmp%2Fwith+space%2Ftolvane-runas-7%2Fresult.json"},
      {"a+b", "a%2Bb"},
      {"\"quoted\"", "%22quoted%22"},
      {"\t%", "%09%25"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"\xC3\xA9\xFF", "%C3%A9%FF"},
      {"-_.~", "-_.~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.path), c.escaped);
    EXPECT_EQ(QueryUnescape(c.escaped).value_or("<error>"), c.path);
  }
}

// Every byte survives the round trip, and an escaped text never holds a
// blank, a quotation mark or anything outside the unreserved set, "+" and
// "%": it is one command-line word that splits back unchanged.
TEST(QueryEscape, EveryByteRoundTripsAsOneWord) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string escaped = QueryEscape(all);
  EXPECT_EQ(escaped.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~+%"),
            std::string::npos);
  EXPECT_EQ(escaped.size(), 66u + 1u + 3u * (256u - 66u - 1u));
  EXPECT_EQ(QueryUnescape(escaped).value_or("<error>"), all);
}

TEST(QueryUnescape, Cases) {
  const struct {
    std::string input;
    std::string output;
  } cases[] = {
      {"a+b", "a b"},     {"%5C", "\\"},      {"%5c", "\\"},         {"C%3a%5cx", "C:\\x"},
      {"%2B", "+"},       {"++", "  "},       {"%25zz", "%zz"},      {"%00", std::string(1, '\0')},
      {"%e2%98%BA", "\xE2\x98\xBA"},          {"plain", "plain"},    {"", ""},
  };
  for (const auto& c : cases) {
    const auto r = QueryUnescape(c.input);
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().Message();
    EXPECT_EQ(*r, c.output) << c.input;
  }
}

// The offending escape is the "%" and at most two bytes after it, in
// quotation marks; bytes that are not printable are shown as escapes.
TEST(QueryUnescape, BadEscapes) {
  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {"%", R"(invalid URL escape "%")"},
      {"abc%", R"(invalid URL escape "%")"},
      {"%5", R"(invalid URL escape "%5")"},
      {"%G0", R"(invalid URL escape "%G0")"},
      {"%0G", R"(invalid URL escape "%0G")"},
      {"%zzzzz", R"(invalid URL escape "%zz")"},
      {"ok%41%4", R"(invalid URL escape "%4")"},
      {"% 1", R"(invalid URL escape "% 1")"},
      {"%\"x", R"(invalid URL escape "%\"x")"},
      {"%\\x", R"(invalid URL escape "%\\x")"},
      {"%\n\x01", R"(invalid URL escape "%\n\x01")"},
      {"%\xC3\xA9", "invalid URL escape \"%\xC3\xA9\""},
      {"%a\xC3\xA9", R"(invalid URL escape "%a\xc3")"},
      {"%\xFF", R"(invalid URL escape "%\xff")"},
      {"%\xC2\x85", R"(invalid URL escape "%\u0085")"},
      {"%+", R"(invalid URL escape "%+")"},
      {"%%41", R"(invalid URL escape "%%4")"},
  };
  for (const auto& c : cases) {
    const auto r = QueryUnescape(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().Message(), c.message) << c.input;
  }
}

}  // namespace
