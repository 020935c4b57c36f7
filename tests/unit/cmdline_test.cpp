#include <gtest/gtest.h>

#include "support/corpora.h"
#include "util/cmdline.h"

namespace {

using Words = std::vector<std::string>;

struct SplitCase {
  const char* name;
  std::string line;
  Words words;
};

TEST(SplitCommandLine, Rules) {
  const SplitCase cases[] = {
      {"empty line", "", {}},
      {"only blanks", " \t ", {}},
      {"leading and repeated blanks", "  \tprog  a\t\tb ", {"prog", "a", "b"}},
      {"two backslashes then quotes group a blank", "prog a\\\\\"b c\"", {"prog", "a\\b c"}},
      {"example without the program", R"(a\\"b c")", {"a\\b c"}},
      {"empty word", "prog \"\"", {"prog", ""}},
      {"empty word between others", "prog a \"\" b", {"prog", "a", "", "b"}},
      {"doubled quote inside a section ends it", R"(prog "a""b c")", {"prog", "a\"b", "c"}},
      {"doubled quote at the start of a section", R"(prog """x""")", {"prog", "\"x\""}},
      {"odd backslashes give a literal quote", R"(prog a\"b)", {"prog", "a\"b"}},
      {"three backslashes and a quote", R"(prog a\\\"b)", {"prog", "a\\\"b"}},
      {"backslashes without a quote stay", R"(prog C:\dir\\x\)", {"prog", "C:\\dir\\\\x\\"}},
      {"trailing backslashes stay", R"(prog a\\)", {"prog", "a\\\\"}},
      {"unterminated section runs to the end", "prog \"a b", {"prog", "a b"}},
      {"lone quote at the end is an empty word", "prog \"", {"prog", ""}},
      {"first word follows the same rules", R"("C:\Program Files\x.exe" run)", {"C:\\Program Files\\x.exe", "run"}},
      {"quotes inside the first word", R"(pro"g "x y)", {"prog x", "y"}},
      {"CR and LF are not separators", "prog a\rb\nc", {"prog", "a\rb\nc"}},
      {"non-ASCII passes", "prog \xC3\xA9t\xC3\xA9", {"prog", "\xC3\xA9t\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::SplitCommandLine(c.line), c.words) << c.name;
  }
}

// The first word as CommandLineToArgvW takes it: up to the next quotation
// mark when the line starts with one, otherwise up to the first blank or
// tab. Returns the rest of the line, which it parses by our rules.
std::string AfterFirstWordOfShell32(const std::string& line) {
  if (!line.empty() && line[0] == '"') {
    auto close = line.find('"', 1);
    return close == std::string::npos ? "" : line.substr(close + 1);
  }
  auto end = line.find_first_of(" \t");
  return end == std::string::npos ? "" : line.substr(end + 1);
}

bool FirstWordIsPlain(const std::string& line) {
  const auto end = line.find_first_of(" \t");
  const std::string first = line.substr(0, end);
  return !first.empty() && first.find_first_of("\"\\") == std::string::npos;
}

Words Strings(const boost::json::array& a) {
  Words w;
  for (const auto& v : a) w.emplace_back(v.as_string().c_str(), v.as_string().size());
  return w;
}

// Checks one public case: the whole line when its first word is plain, and
// always the words after the first, with the first word cut off as the
// table's own rules cut it.
void CheckPublicCase(const boost::json::object& c) {
  const std::string line(c.at("cmdline").as_string().c_str(), c.at("cmdline").as_string().size());
  const Words expected = Strings(c.at("argv").as_array());
  const std::string id = c.at("id").as_string().c_str();
  if (FirstWordIsPlain(line)) {
    EXPECT_EQ(util::SplitCommandLine(line), expected) << id;
  }
  Words tail = util::SplitCommandLine("EXE " + AfterFirstWordOfShell32(line));
  tail.erase(tail.begin());
  EXPECT_EQ(tail, Words(expected.begin() + 1, expected.end())) << id;
}

TEST(SplitCommandLine, Shell32TablesOfWine) {
  for (const auto& c : testing_support::ReadJsonLines(
           testing_support::CorpusPath("cmdline/split_CommandLineToArgvW_wine.jsonl"))) {
    CheckPublicCase(c);
  }
}

// The C runtime tables agree with our rules where no doubled quotation mark
// stands inside a quoted section; the corpus marks those cases.
TEST(SplitCommandLine, RuntimeTablesWhereTheRulesAgree) {
  int checked = 0;
  for (const char* file : {"cmdline/split_msvcrt2008_rust.jsonl", "cmdline/split_msvcrt2008_msdocs.jsonl",
                           "cmdline/split_msvcrt2008_dotnet.jsonl"}) {
    for (const auto& c : testing_support::ReadJsonLines(testing_support::CorpusPath(file))) {
      const auto* agrees = c.if_contains("agrees_with_CommandLineToArgvW");
      if (agrees == nullptr || !agrees->is_bool() || !agrees->as_bool()) continue;
      CheckPublicCase(c);
      ++checked;
    }
  }
  EXPECT_GT(checked, 50);
}

}  // namespace

namespace {

TEST(EscapeArg, Rules) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\a b\\", "\"C:\\a b\\\\\""},
      {"a\"b", "a\\\"b"},
      {"a\\\"b", "a\\\\\\\"b"},
      {"say \"hi\" \\\\", "\"say \\\"hi\\\" \\\\\\\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::EscapeArg(c.in), c.out) << c.in;
}

TEST(EscapeArg, PublicEscapeTable) {
  for (const auto& c : testing_support::ReadJsonLines(
           testing_support::CorpusPath("cmdline/quote_go_syscall_EscapeArg.jsonl"))) {
    const std::string in(c.at("input").as_string().c_str(), c.at("input").as_string().size());
    const std::string out(c.at("output").as_string().c_str(), c.at("output").as_string().size());
    EXPECT_EQ(util::EscapeArg(in), out) << c.at("id").as_string().c_str();
    EXPECT_EQ(util::SplitCommandLine("EXE " + out), (Words{"EXE", in})) << c.at("id").as_string().c_str();
  }
}

TEST(ComposeCommandLine, SplitsBackUnchanged) {
  // Three elements: a path with a space, a text with a space, an empty text.
  EXPECT_EQ(util::ComposeCommandLine({"C:\\Program Files\\t.exe", "a b", ""}),
            "\"C:\\Program Files\\t.exe\" \"a b\" \"\"");
  for (const auto& c : testing_support::ReadJsonLines(
           testing_support::CorpusPath("cmdline/quote_rust_make_command_line.jsonl"))) {
    Words args{std::string(c.at("program").as_string().c_str(), c.at("program").as_string().size())};
    for (const auto& a : c.at("args").as_array()) args.emplace_back(a.as_string().c_str(), a.as_string().size());
    EXPECT_EQ(util::SplitCommandLine(util::ComposeCommandLine(args)), args) << c.at("id").as_string().c_str();
  }
}

}  // namespace
