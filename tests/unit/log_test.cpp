/*
 * Pins down the text that the logging library writes, first through its formatting functions alone
 * and then through handlers whose output is kept in memory. Arguments become attributes, a Record
 * carries them to a TextHandler, and the handler passes the finished line to the sink it was built
 * with. Two later tests swap process-wide state, the default logger and the plain output, and
 * reset it before they end, because other tests in the same program share it.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "util/log.h"

namespace {

using namespace util::log;

// A level between two names is written as the nearest name at or below it plus the distance: 6 is
// WARN (4) + 2. Nothing lies below DEBUG (-4), so there the distance turns negative: -100 - (-4)
// gives DEBUG-96.
TEST(Log, LevelNames) {
  const struct {
    Level level;
    const char* name;
  } cases[] = {
      {LevelDebug, "DEBUG"}, {LevelInfo, "INFO"},   {LevelWarn, "WARN"},     {LevelError, "ERROR"},
      {6, "WARN+2"},         {2, "INFO+2"},         {-2, "DEBUG+2"},         {-6, "DEBUG-2"},
      {9, "ERROR+1"},        {12, "ERROR+4"},       {-100, "DEBUG-96"},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelName(c.level), c.name) << c.level;
}

TEST(Log, Quoting) {
  const struct {
    std::string in;
    std::string out;  // as written by the text handler
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Run\\x", "C:\\Run\\x"},  // a backslash alone needs no quotes
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"del\x7f", "\"del\\x7f\""},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},        // printable non-ASCII stays
      {"bad\xFF", "\"bad\\xff\""},                       // invalid UTF-8
      {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},               // a non-ASCII space
      {"zw\xE2\x80\x8Bsp", "\"zw\\u200bsp\""},           // a format character
      {"pu\xF3\xB0\x80\x80", "\"pu\\U000f0000\""},       // private use
      {"un\xCD\xB8", "\"un\\u0378\""},                  // unassigned
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                // a symbol stays
  };
  for (const auto& c : cases) {
    // Quoting is two steps, the test for need and the quoting itself; running both shows that
    // texts without need come through byte for byte.
    const std::string written = NeedsQuoting(c.in) ? Quote(c.in) : c.in;
    EXPECT_EQ(written, c.out);
  }
}

// Zero units after the largest are kept (60s is 1m0s), while less than a second is written in one
// smaller unit with a decimal fraction (1500us is 1.5ms).
TEST(Log, Durations) {
  using namespace std::chrono_literals;
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},      {5ms, "5ms"},       {1s, "1s"},          {1500ms, "1.5s"},    {60s, "1m0s"},
      {3661s, "1h1m1s"}, {1500us, "1.5ms"}, {999ns, "999ns"},    {-2s, "-2s"},        {1us, "1\xC2\xB5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

Clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime find out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

struct Captured {
  std::vector<std::string> lines;
  Sink sink() {
    // The lambda holds a pointer to this object, so a Captured must stay in place and outlive the
    // handler that uses its sink.
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(TextHandler, LineFormat) {
  Captured cap;
  TextHandler h(cap.sink());
  Record r{LocalTime(2024, 3, 9, 7, 5, 41), LevelWarn + 2, "http server failed",
           ArgsToAttrs({ToArg("err"), ToArg(util::Error::New("listen: address in use")), ToArg("n"), ToArg(3),
                        ToArg("ok"), ToArg(true), ToArg("path"), ToArg("C:\\Run\\x")})};
  ASSERT_TRUE(h.Handle(r).has_value());
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0],
            "2024/03/09 07:05:41 WARN+2 http server failed err=\"listen: address in use\" n=3 ok=true "
            "path=C:\\Run\\x\n");
}

TEST(TextHandler, ArgumentsWithoutKeysAndQuotedKeys) {
  // Only a string followed by another argument is a key: 42 is no string and "lonely" has nothing
  // after it, so each is filed as a value of its own.
  const auto attrs = ArgsToAttrs({ToArg("k"), ToArg(1), ToArg(42), ToArg("lonely")});
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[1].key, "!BADKEY");
  EXPECT_EQ(attrs[2].key, "!BADKEY");
  EXPECT_EQ(FormatValue(attrs[2].value), "lonely");

  Captured cap;
  TextHandler h(cap.sink());
  Record r{Clock::now(), LevelInfo, "m", {Attr{"a key", std::string("")}, Attr{"x", std::int64_t{-5}}}};
  // FormatBody leaves out the time and the line feed, so the current time does not matter here.
  EXPECT_EQ(h.FormatBody(r), "INFO m \"a key\"=\"\" x=-5");
  EXPECT_EQ(h.FormatBody({Clock::now(), LevelError, "no attrs", {}}), "ERROR no attrs");
}

TEST(TextHandler, WithAttrsAndGroups) {
  Captured cap;
  auto base = std::make_shared<TextHandler>(cap.sink());
  // The group prefixes only what is added after it: request was there before and stays bare,
  // status becomes g.status.
  Logger logger = Logger(base).With("request", "/run").WithGroup("g");
  logger.Info("served", "status", 200);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find(" INFO served request=/run g.status=200\n"), std::string::npos) << cap.lines[0];
}

TEST(TextHandler, InfoAndAboveOnly) {
  Captured cap;
  Logger logger(std::make_shared<TextHandler>(cap.sink()));
  logger.Debug("hidden");
  // -1 is the level right below INFO (0), the edge of what is let through.
  logger.Log(-1, "hidden too");
  logger.Info("shown");
  logger.Error("shown too");
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_NE(cap.lines[0].find(" INFO shown\n"), std::string::npos);
  EXPECT_NE(cap.lines[1].find(" ERROR shown too\n"), std::string::npos);
}

// Accepts each level and keeps the records themselves, before any formatting. It has no derived
// handlers to give, so it suits only loggers used without With or WithGroup.
class RecordingHandler : public Handler {
 public:
  std::vector<Record> records;
  bool Enabled(Level) const override { return true; }
  util::Result<void> Handle(const Record& r) override {
    records.push_back(r);
    return {};
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string) override { return nullptr; }
};

TEST(DefaultLogger, IsReplaceable) {
  const Logger saved = Default();
  auto rec = std::make_shared<RecordingHandler>();
  SetDefault(Logger(rec));
  Default().Debug("debug reaches a handler that wants it", "cmd", 4);
  // Restored before the checks, so that a failing ASSERT cannot leave the recorder installed. The
  // next message must then miss it.
  SetDefault(saved);
  Default().Info("not recorded");
  ASSERT_EQ(rec->records.size(), 1u);
  EXPECT_EQ(rec->records[0].level, LevelDebug);
  ASSERT_EQ(rec->records[0].attrs.size(), 1u);
  EXPECT_EQ(rec->records[0].attrs[0].key, "cmd");
}

TEST(PlainLog, RedirectedLinesLoseDateAndLineFeed) {
  std::vector<std::string> got;
  SetPlainOutput([&](std::string_view l) { got.emplace_back(l); });
  Print("http: Accept error: boom; retrying in 5ms\n");
  Print("no line feed");
  // The callback refers to the local vector, so it has to be removed before the test returns.
  SetPlainOutput(nullptr);
  EXPECT_EQ(got, (std::vector<std::string>{"http: Accept error: boom; retrying in 5ms", "no line feed"}));
}

TEST(PlainLog, TimeFormat) {
  EXPECT_EQ(FormatLocalTime(LocalTime(2024, 3, 9, 7, 5, 41)), "2024/03/09 07:05:41");
  EXPECT_EQ(FormatLocalTime(LocalTime(1999, 12, 31, 23, 59, 59)), "1999/12/31 23:59:59");
}

}  // namespace
