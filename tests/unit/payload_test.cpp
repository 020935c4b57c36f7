#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "os/path_defaults.h"
#include "protocol/payload.h"
#include "support/corpora.h"

namespace {

using protocol::DecodeRunPayload;
using protocol::EncodeRunPayload;
using protocol::RunPayload;

TEST(RunPayload, WriterIsCompactAndOrdered) {
  RunPayload p;
  p.Executable = "C:\\Tools\\t \"x\".exe";
  p.Arguments = {"C:\\Tools\\t \"x\".exe", "-v", "\xC3\xA9\n"};
  p.WorkingDir = "C:\\Work";
  p.ProcessID = 4294967295u;
  p.Stdin = 18446744073709551615ull;
  p.Stdout = 8;
  p.Stderr = 12;
  EXPECT_EQ(EncodeRunPayload(p),
            "{\"executable\":\"C:\\\\Tools\\\\t \\\"x\\\".exe\",\"arguments\":[\"C:\\\\Tools\\\\t \\\"x\\\".exe\","
            "\"-v\",\"\xC3\xA9\\n\"],\"workingDir\":\"C:\\\\Work\",\"processID\":4294967295,"
            "\"stdin\":18446744073709551615,\"stdout\":8,\"stderr\":12}");
  p.Channel = 40;
  EXPECT_NE(EncodeRunPayload(p).find(",\"stderr\":12,\"channel\":40}"), std::string::npos);
  p.ConsoleColumns = 120;
  p.ConsoleRows = 30;
  EXPECT_NE(EncodeRunPayload(p).find(",\"channel\":40,\"consoleColumns\":120,\"consoleRows\":30}"),
            std::string::npos);
  p.ConsoleSizes = 18446744073709551615ull;
  EXPECT_NE(EncodeRunPayload(p).find(",\"consoleRows\":30,\"consoleSizes\":18446744073709551615}"),
            std::string::npos);
  p.Terminal = 5;
  EXPECT_NE(EncodeRunPayload(p).find(",\"consoleSizes\":18446744073709551615,\"terminal\":5}"), std::string::npos);
  EXPECT_EQ(EncodeRunPayload(RunPayload{}),
            "{\"executable\":\"\",\"arguments\":[],\"workingDir\":\"\",\"processID\":0,\"stdin\":0,\"stdout\":0,"
            "\"stderr\":0}");
}

TEST(RunPayload, RoundTrip) {
  // The values follow the order of the members, so a field put in anywhere but at the end shifts
  // those after it. The empty argument and the character outside the 16-bit range are there
  // because they are easily lost on the way.
  RunPayload p{"prog", {"prog", "a b", "", "\xF0\x9F\x98\x85"}, "/tmp", 77, 0, 1, 2, 9, 32767, 1, 12};
  auto back = DecodeRunPayload(EncodeRunPayload(p));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, p);
  EXPECT_TRUE(back->WantsPseudoConsole());
}

// The console size travels in keys of their own after all the others: an
// older client's record (without them) asks for no pseudoconsole, and what
// an older service reads of a newer record is the record without them
// (its reader skips keys it does not know, as this one does).
TEST(RunPayload, ConsoleSizeBetweenVersions) {
  RunPayload withConsole{.Executable = "p", .ProcessID = 9, .Stdin = 4, .Stdout = 8, .Stderr = 8};
  const std::string older = EncodeRunPayload(withConsole);
  withConsole.ConsoleColumns = 100;
  withConsole.ConsoleRows = 40;
  withConsole.ConsoleSizes = 16;
  withConsole.Terminal = 6;
  const std::string newer = EncodeRunPayload(withConsole);
  ASSERT_EQ(newer.substr(0, older.size() - 1), older.substr(0, older.size() - 1));

  auto fromOlder = DecodeRunPayload(older);
  ASSERT_TRUE(fromOlder.has_value());
  EXPECT_FALSE(fromOlder->WantsPseudoConsole());
  std::string renamed = newer;  // the keys as an older reader sees them: unknown
  for (const char* key : {"consoleColumns", "consoleRows", "consoleSizes", "terminal"}) renamed.replace(renamed.find(key), 7, "unknown");
  auto asOlderReads = DecodeRunPayload(renamed);
  ASSERT_TRUE(asOlderReads.has_value()) << asOlderReads.error().Message();
  EXPECT_EQ(*asOlderReads, *fromOlder);
  // Only both sides ask for it.
  for (const auto& [columns, rows, wants] : {std::tuple{80, 0, false}, {0, 25, false}, {1, 1, true}}) {
    const RunPayload p{.ConsoleColumns = std::uint16_t(columns), .ConsoleRows = std::uint16_t(rows)};
    EXPECT_EQ(p.WantsPseudoConsole(), wants) << columns << "x" << rows;
  }
}

// One text for the reader with either the record it must give or the error it must cause.
struct ReadCase {
  const char* name;
  std::string body;
  std::optional<RunPayload> want;  // nullopt: must fail
  std::string error = "";          // exact error text when it fails ("" = any)
};

TEST(RunPayload, ReaderRules) {
  const std::string u32 = "RunPayload field processID of type uint32";
  const ReadCase cases[] = {
      {"trailing text is not read", R"({"executable":"a"} and more {)", RunPayload{.Executable = "a"}},
      {"leading white space", " \r\n\t{\"workingDir\":\"w\"}", RunPayload{.WorkingDir = "w"}},
      {"other letter case", R"({"Executable":"x","PROCESSID":5,"WorkingDIR":"d"})",
       RunPayload{.Executable = "x", .WorkingDir = "d", .ProcessID = 5}},
      {"keys fold in the Unicode sense: KELVIN SIGN, LONG S",
       "{\"wor\\u212AingDir\":\"k\",\"\xC5\xBFTDIN\":4}", RunPayload{.WorkingDir = "k", .Stdin = 4}},
      {"a sign that only looks alike does not", "{\"wor\\u0138ingDir\":\"k\"}", RunPayload{}},
      {"either letter case sets the field; the last wins", R"({"executable":"a","EXECUTABLE":"b"})",
       RunPayload{.Executable = "b"}},
      {"unknown keys skipped with their values", R"({"extra":{"executable":"no","x":[1,{"a":null}]},"stdin":3})",
       RunPayload{.Stdin = 3}},
      {"last occurrence wins", R"({"stdout":1,"stdout":2,"arguments":["a"],"arguments":["b","c"]})",
       RunPayload{.Arguments = {"b", "c"}, .Stdout = 2}},
      {"null object", "null", RunPayload{}},
      {"null leaves texts and numbers, empties the list",
       R"({"executable":"e","processID":3,"arguments":["a"],"executable":null,"processID":null,"arguments":null})",
       RunPayload{.Executable = "e", .ProcessID = 3}},
      {"null list element is an empty text", R"({"arguments":["a",null,"b"]})",
       RunPayload{.Arguments = {"a", "", "b"}}},
      {"largest values", R"({"processID":4294967295,"stdin":18446744073709551615,"channel":18446744073709551615})",
       RunPayload{.ProcessID = 4294967295u, .Stdin = ~0ull, .Channel = ~0ull}},
      {"a console size", R"({"consoleColumns":80,"CONSOLEROWS":25})",
       RunPayload{.ConsoleColumns = 80, .ConsoleRows = 25}},
      {"console size at its largest", R"({"consoleColumns":32767,"consoleRows":32767})",
       RunPayload{.ConsoleColumns = 32767, .ConsoleRows = 32767}},
      {"console side past a SHORT", R"({"consoleColumns":32768})", std::nullopt,
       "json: cannot unmarshal number 32768 into RunPayload field consoleColumns of type int16"},
      {"console side negative", R"({"consoleRows":-1})", std::nullopt,
       "json: cannot unmarshal number -1 into RunPayload field consoleRows of type int16"},
      {"console side as a string", R"({"consoleRows":"25"})", std::nullopt,
       "json: cannot unmarshal string into RunPayload field consoleRows of type int16"},
      {"a pipe of console sizes, any handle value", R"({"consoleSizes":18446744073709551615})",
       RunPayload{.ConsoleSizes = ~0ull}},
      {"console sizes as a string", R"({"ConsoleSizes":"7"})", std::nullopt,
       "json: cannot unmarshal string into RunPayload field consoleSizes of type uint64"},
      {"a terminal's job-control socket, any handle value", R"({"Terminal":18446744073709551615})",
       RunPayload{.Terminal = ~0ull}},
      {"terminal as a boolean", R"({"terminal":true})", std::nullopt,
       "json: cannot unmarshal bool into RunPayload field terminal of type uint64"},
      {"channel null or 0 is no channel", R"({"channel":null,"stderr":0,"channel":0})", RunPayload{}},
      {"invalid UTF-8 becomes U+FFFD", "{\"executable\":\"a\xFF" "b\xE2\x82\"}",
       RunPayload{.Executable = "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"lone surrogate escapes become U+FFFD", R"({"executable":"\ud800x\udc00\ud83d\ude05\ud800\ud800\udc00\ud800"})",
       RunPayload{.Executable = "\xEF\xBF\xBDx\xEF\xBF\xBD\xF0\x9F\x98\x85\xEF\xBF\xBD\xF0\x90\x80\x80\xEF\xBF\xBD"}},
      {"processID too large", R"({"processID":4294967296})", std::nullopt,
       "json: cannot unmarshal number 4294967296 into " + u32},
      {"processID negative", R"({"processID":-1})", std::nullopt, "json: cannot unmarshal number -1 into " + u32},
      {"processID with a fraction", R"({"processID":1.5})", std::nullopt,
       "json: cannot unmarshal number 1.5 into " + u32},
      {"number with an exponent", R"({"stdout":1e3})", std::nullopt,
       "json: cannot unmarshal number 1e3 into RunPayload field stdout of type uint64"},
      {"handle past 64 bits", R"({"stdin":18446744073709551616})", std::nullopt,
       "json: cannot unmarshal number 18446744073709551616 into RunPayload field stdin of type uint64"},
      {"string for a number", R"({"stdin":"3"})", std::nullopt,
       "json: cannot unmarshal string into RunPayload field stdin of type uint64"},
      {"first type error is reported", R"({"stdin":"3","executable":5})", std::nullopt,
       "json: cannot unmarshal string into RunPayload field stdin of type uint64"},
      {"not an object", R"(["a"])", std::nullopt, "json: cannot unmarshal array into RunPayload"},
      {"a bare string", R"("x")", std::nullopt, "json: cannot unmarshal string into RunPayload"},
      {"empty body", "", std::nullopt, "EOF"},
      {"blank body", "  \n", std::nullopt, "EOF"},
      {"ends inside the value", R"({"executable":"a)", std::nullopt, "unexpected EOF"},
      {"ends after a key", R"({"executable")", std::nullopt, "unexpected EOF"},
      {"syntax error", R"({"executable" "a"})", std::nullopt},
      {"trailing comma", R"({"executable":"a",})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeRunPayload(c.body);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().Message(), c.error) << c.name;
      }
      EXPECT_FALSE(got.error().Message().empty()) << c.name;
    }
  }
}

// A type error lets the rest of the object be read: a later syntax error
// is reported instead, since the object never ends.
TEST(RunPayload, TypeErrorReadsOnToTheEnd) {
  auto got = DecodeRunPayload(R"({"stdin":"x","executable":)");
  ASSERT_FALSE(got.has_value());
  // Had the object been complete, the type error of stdin would have been the result, as in the
  // reader table's case with two wrong types.
  EXPECT_EQ(got.error().Message(), "unexpected EOF");
}

// Pulled one byte at a time, the reader stops right after the value.
TEST(RunPayload, StreamsAndStopsAfterTheValue) {
  // The two escapes form one character, and with single-byte reads the pair arrives in twelve
  // pieces, so the reader must carry its state from one read to the next.
  const std::string body = "{\"executable\":\"\\ud83d\\ude05\",\"stdin\":12}REST";
  std::size_t pos = 0;
  auto got = DecodeRunPayload([&](char* buf, std::size_t) -> util::Result<std::size_t> {
    // Returning 0 bytes tells the reader that the input has ended.
    if (pos == body.size()) return std::size_t{0};
    buf[0] = body[pos++];
    return std::size_t{1};
  });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Executable, "\xF0\x9F\x98\x85");
  EXPECT_EQ(got->Stdin, 12u);
  // The last 4 bytes are REST. The closing brace completes the value, so the reader must not ask
  // for even one byte more; on a live connection that read could block.
  EXPECT_LE(pos, body.size() - 4) << "read past the value";
}

// The reader pulling `text` in pieces of at most `piece` bytes.
util::Result<RunPayload> DecodeInPieces(const std::string& text, std::size_t piece) {
  // Captured by reference below, which is fine because the decoding is finished before this
  // function returns.
  std::size_t pos = 0;
  return DecodeRunPayload([&](char* buf, std::size_t size) -> util::Result<std::size_t> {
    // Bounded by the reader's buffer, the piece size and what is left. At the end of the text the
    // last is 0, which is also the sign for the end of input.
    const std::size_t n = std::min({size, piece, text.size() - pos});
    std::memcpy(buf, text.data() + pos, n);
    pos += n;
    return n;
  });
}

// A syntax error is reported at its first offending byte, whether the
// body arrived whole or split across reads: an invalid \u escape (the
// tokenizer alone reports one byte early when that byte is a backslash and
// arrived with the escape) and a misspelt literal (the tokenizer alone
// reports its start when it arrived whole).
TEST(RunPayload, SyntaxErrorOffsetDoesNotDependOnTheReads) {
  const std::string head = R"({"arguments":["a"],"executable":"abcdefghi)";  // 42 bytes
  const std::string hex = "json: expected hex digit at offset ";
  struct Case {
    std::string body;
    std::string error;
  };
  // In the cases with a literal, the offence is the first byte that does not fit: in {"a":tru} the
  // letters are at 5 to 7 and the brace at 8 is reported.
  const Case cases[] = {
      {head + R"(\uZ123")", hex + "44"},
      {head + R"(\u12Z3")", hex + "46"},
      {head + R"(\u123Z")", hex + "47"},
      {head + R"(\u000\u1234")", hex + "47"},
      {head + R"(\u0\u12")", hex + "45"},
      {head + R"(\u\u")", hex + "44"},
      {head + R"(\ud800\uZ000")", hex + "50"},
      {head + R"(\ud800\u000\u")", hex + "53"},
      {head + R"(\ud800\ud\u00")", hex + "51"},
      {R"({"a":tru})", "json: syntax error at offset 8"},
      {R"({"a":[nulL,1]})", "json: syntax error at offset 9"},
      {R"({"a":[true,fals]})", "json: syntax error at offset 15"},
      {R"({"a":"t",t})", "json: syntax error at offset 9"},
  };
  for (const auto& c : cases) {
    // A piece of 1 splits at each byte. The last two sizes aim at the escape: 43 ends the first
    // read right after the backslash, 45 after the first hex digit.
    for (const std::size_t piece : {c.body.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                    head.size() + 1, head.size() + 3}) {
      const auto got = DecodeInPieces(c.body, piece);
      ASSERT_FALSE(got.has_value()) << c.body << " in pieces of " << piece;
      EXPECT_EQ(got.error().Message(), c.error) << c.body << " in pieces of " << piece;
    }
  }
}

TEST(RunPayload, ReadErrorsPassThrough) {
  // A failure of the byte source is neither a syntax error nor an early end, so its message must
  // come out without any addition.
  auto got = DecodeRunPayload([](char*, std::size_t) -> util::Result<std::size_t> {
    return util::Fail("read: connection reset");
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "read: connection reset");
}

// A body and what decoding it gives.
struct LimitCase {
  const char* name;
  std::string body;
  std::string error;  // empty: decodes
};

void ExpectOutcome(const LimitCase& c) {
  const auto got = DecodeRunPayload(c.body);
  if (c.error.empty()) {
    EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
  } else {
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
}

// The reader's limits, at their edges: nesting, and the bytes of text the
// record keeps (skipped values cost nothing).
TEST(RunPayload, LimitsAtTheirEdges) {
  using protocol::kMaxDepth;
  using protocol::kMaxKeptBytes;
  auto nested = [](std::size_t depth) {
    // The top-level object counts as one level.
    return "{\"unknown\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ",\"stdin\":5}";
  };
  const std::string tooLarge = "json: the value holds more than 8388608 bytes of text";
  auto args = [](std::size_t count, std::size_t each) {
    std::string s = "{\"arguments\":[";
    for (std::size_t i = 0; i < count; ++i) s += (i ? ",\"" : "\"") + std::string(each, 'a') + "\"";
    return s + "]}";
  };
  const LimitCase cases[] = {
      {"deepest nesting", nested(kMaxDepth), ""},
      {"one level deeper", nested(kMaxDepth + 1), "json: too deep at offset " + std::to_string(11 + kMaxDepth - 1)},
      {"an argument at the limit", args(1, kMaxKeptBytes - sizeof(std::string)), ""},
      {"one byte more", args(1, kMaxKeptBytes - sizeof(std::string) + 1), tooLarge},
      {"invalid bytes grow into U+FFFD", "{\"arguments\":[\"" + std::string(kMaxKeptBytes / 2, '\xff') + "\"]}",
       tooLarge},
      {"arguments count their entries", args(kMaxKeptBytes / (sizeof(std::string) + 8) + 1, 8), tooLarge},
      {"a long skipped value", "{\"other\":\"" + std::string(2 * kMaxKeptBytes, 'a') + "\",\"stdin\":5}", ""},
      {"many keys, each let go", [] {
         std::string s = "{";
         for (int i = 0; i < 400000; ++i) s += "\"key" + std::to_string(i) + "\":0,";
         return s + "\"stdin\":5}";
       }(), ""},
  };
  for (const auto& c : cases) ExpectOutcome(c);
}

// A path longer than the system takes (Linux: 4095 bytes) is refused as
// soon as its text passes the limit, however long the text goes on.
TEST(RunPayload, PathsLongerThanTheSystemTakes) {
  const std::size_t limit = os::NativePathDefaults().style == util::PathStyle::Posix ? 4095 : 32767;
  const std::string units = os::NativePathDefaults().style == util::PathStyle::Posix ? " bytes)" : " UTF-16 units)";
  auto tooLong = [&](const char* key) {
    return "json: " + std::string(key) + " is longer than a path may be (" + std::to_string(limit) + units;
  };
  auto field = [](const char* key, const std::string& text) {
    return "{\"" + std::string(key) + "\":\"" + text + "\",\"stdin\":5}";
  };
  const LimitCase cases[] = {
      {"program at the limit", field("executable", "/" + std::string(limit - 1, 'a')), ""},
      {"one more", field("executable", "/" + std::string(limit, 'a')), tooLong("executable")},
      {"working directory at the limit", field("workingDir", "/" + std::string(limit - 1, 'a')), ""},
      {"one more", field("workingDir", "/" + std::string(limit, 'a')), tooLong("workingDir")},
      {"the key in another case", field("EXECUTABLE", std::string(limit + 1, 'a')), tooLong("executable")},
      // Eight MiB of "/a": refused at the limit, not after the whole.
      {"far beyond it, never finished", "{\"executable\":\"" + [] {
         std::string s;
         for (int i = 0; i < 4 << 20; ++i) s += "/a";
         return s;
       }(), tooLong("executable")},
      // An argument is no path: its limit is the record's.
      {"an argument as long", "{\"arguments\":[\"" + std::string(limit + 1, 'a') + "\"]}", ""},
  };
  for (const auto& c : cases) ExpectOutcome(c);
  if (os::NativePathDefaults().style == util::PathStyle::Posix) {
    // Invalid bytes become U+FFFD, three bytes each: the path as it would
    // be used is what counts.
    const auto got = DecodeRunPayload(field("executable", std::string(1400, '\xff')));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), tooLong("executable"));
  }
}

// Type errors share this prefix, while syntax errors and early ends start differently. They mean
// that the text was read as JSON but did not fit the record.
bool IsTypeError(const util::Error& e) { return e.Message().rfind("json: cannot unmarshal", 0) == 0; }

// True when the text starts with one complete, valid JSON value (what
// follows it is not looked at).
bool FirstValueIsValid(const std::string& text) {
  boost::json::parse_options o;
  // The parser's default limit is far lower and would call deeply nested but valid text invalid.
  o.max_depth = 10000;
  boost::json::stream_parser p({}, o);
  boost::system::error_code ec;
  // write_some stops after the first value and leaves the rest alone; write would treat further
  // text as an error.
  p.write_some(text.data(), text.size(), ec);
  // A bare number at the top level is only complete once the parser learns that nothing follows,
  // and finish tells it so. For a value cut short it sets the error.
  if (!ec && !p.done()) p.finish(ec);
  return !ec && p.done();
}

// Texts kept count against a budget shared with other records: past it the
// record fails, and whatever the outcome, all it charged is given back.
TEST(RunPayload, SharedBudget) {
  // The sums by text length alone: 50 + 40 + 1 fits into 200, and 50 + 160 does not. In the third
  // case the unknown key has 28 bytes, so 165 + 28 fits, but with the 10 of workingDir on top it
  // would not. The record therefore passes only if the first key has been given back by then.
  const struct {
    const char* name;
    std::string body;
    std::int64_t heldByOthers;  // of a budget of 200 bytes
    bool fits;
  } cases[] = {
      {"within what is left", R"({"executable":")" + std::string(40, 'a') + R"(","arguments":["x"]})", 50, true},
      {"past what is left", R"({"executable":")" + std::string(160, 'a') + R"("})", 50, false},
      {"keys are charged only while they are read", R"({"unknown-key-with-a-long-name":1,"workingDir":"w"})", 165,
       true},
      {"a broken record gives back what it held", R"({"executable":")" + std::string(30, 'a') + R"(",)", 50, true},
  };
  for (const auto& c : cases) {
    std::int64_t held = c.heldByOthers;
    std::int64_t most = held;
    const protocol::SharedBudget budget = [&](std::int64_t delta) {
      // Only a charge can be refused; giving back has a negative delta and must always succeed. A
      // refused charge leaves held as it was, so the reader must not give that amount back later.
      if (delta > 0 && held + delta > 200) return false;
      held += delta;
      // The peak is kept because the final balance would not show an excess in between.
      most = std::max(most, held);
      return true;
    };
    // The position belongs to the callback itself and starts at 0 for each case, hence the mutable
    // lambda.
    const auto got = DecodeRunPayload(
        [&, pos = std::size_t{0}](char* buf, std::size_t size) mutable -> util::Result<std::size_t> {
          const std::size_t n = std::min(size, c.body.size() - pos);
          std::memcpy(buf, c.body.data() + pos, n);
          pos += n;
          return n;
        },
        budget);
    if (!c.fits) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), protocol::kSharedBudgetText) << c.name;
    } else if (c.body.back() == '}') {
      // The broken record ends in a comma and fails for its syntax, so success is asked only of
      // bodies that end in a brace. For the broken one the balance below is what counts.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    }
    EXPECT_LE(most, 200) << c.name;
    // Equality catches both mistakes: a larger value means a charge was kept, a smaller one that
    // something was given back twice.
    EXPECT_EQ(held, c.heldByOthers) << c.name << ": not all was given back";
  }
}

// The prefix of a file name states the expected outcome: y_ for valid JSON, n_ for invalid, and
// the remaining files may go either way. Most valid samples are no run record, such as a top-level
// array, so a type error counts as having read them correctly.
TEST(RunPayload, JsonTestSuite) {
  namespace fs = std::filesystem;
  int y = 0, n = 0, i = 0;
  for (const auto& entry : fs::directory_iterator(testing_support::CorpusPath("json/test_parsing"))) {
    const std::string name = entry.path().filename().string();
    const std::string text = testing_support::ReadFileBytes(entry.path().string());
    const auto got = DecodeRunPayload(text);
    if (name.rfind("y_", 0) == 0) {
      ++y;
      // Valid JSON decodes as a value: only a type error may stop it.
      EXPECT_TRUE(got.has_value() || IsTypeError(got.error())) << name << ": " << got.error().Message();
    } else if (name.rfind("n_", 0) == 0) {
      ++n;
      // A second parser decides which rule applies, because a sample may be invalid only through
      // what follows its first value.
      if (FirstValueIsValid(text)) {
        // Invalid only after a complete first value, which is all we read.
        EXPECT_TRUE(got.has_value() || IsTypeError(got.error())) << name;
      } else {
        // A type error would be wrong here as well, since it says that the value was read to its
        // end as proper JSON.
        EXPECT_FALSE(got.has_value() || IsTypeError(got.error())) << name;
      }
    } else {
      ++i;  // either outcome; it must simply come back
      if (!got) {
        EXPECT_FALSE(got.error().Message().empty()) << name;
      }
    }
  }
  // Without the exact counts, an empty or partly copied directory would pass with few or no checks
  // made. Files added to the samples need these numbers raised, and a stray file shows up in the
  // third.
  EXPECT_EQ(y, 95);
  EXPECT_EQ(n, 188);
  EXPECT_EQ(i, 35);
}

}  // namespace
