// LoggerHandler: the event text and type of each record through a recording
// event source, the derived handlers, the errors of the source, and the real
// event source of the platform.
#include <gtest/gtest.h>

#include <mutex>

#include "os/system_error.h"
#include "server/logger.h"
#include "util/utf.h"

namespace {

namespace log = util::log;
using server::LoggerHandler;

// One call of Report as plain data, so that a test can compare whole events, or whole lists of
// them, in a single check.
struct Event {
  os::EventType type;
  std::uint16_t category;
  std::uint32_t eventId;
  std::string text;
  bool operator==(const Event&) const = default;
};

// gtest finds this operator through the namespace of Event and uses it to print events when a
// comparison fails; without it a failure would show raw bytes.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{type " << static_cast<int>(e.type) << ", category " << e.category << ", id " << e.eventId << ", \""
             << e.text << "\"}";
}

// Stands where the platform's event log would be and stores what it is given. An event is stored
// before the failure switch is looked at, so a report that fails still counts in events, and
// likewise a failed Close still counts in closes.
class RecordingSource : public os::EventSource {
 public:
  util::Result<void> Report(os::EventType type, std::uint16_t category, std::uint32_t eventId,
                            std::string_view text) override {
    // Reports may come from several threads, and the vector must not grow under two of them at
    // once.
    std::lock_guard lock(mutex);
    events.push_back(Event{type, category, eventId, std::string(text)});
    if (failReports) return util::Fail("report failed");
    return {};
  }
  util::Result<void> Close() override {
    ++closes;
    if (failClose) return util::Fail("deregister failed");
    return {};
  }

  std::mutex mutex;
  std::vector<Event> events;
  bool failReports = false;
  bool failClose = false;
  int closes = 0;
};

// The time is simply the current one, because it does not show up in the text of an event.
log::Record Rec(log::Level level, std::string message, std::vector<log::Attr> attrs = {}) {
  return log::Record{log::Clock::now(), level, std::move(message), std::move(attrs)};
}

constexpr auto kInfo = os::EventType::Information;
constexpr auto kWarning = os::EventType::Warning;
constexpr auto kError = os::EventType::Error;

// The event text is the message followed by the attributes, without level or time, which the event
// carries by other means or not at all. The message is taken as it stands: the one that ends in a
// space gets a second space from the attribute after it, hence the gap before cmd=4. Category 0
// and id 1 are the same for each event.
TEST(LoggerHandler, RecordsBecomeEvents) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    log::Record record;
    std::optional<Event> event;  // nullopt: no event at all
  } cases[] = {
      {"no attributes", Rec(log::LevelInfo, "tolvane-runas started"), Event{kInfo, 0, 1, "tolvane-runas started"}},
      {"attributes in order", Rec(log::LevelInfo, "msg", {{"a", std::int64_t{1}}, {"b", std::string("x")}}),
       Event{kInfo, 0, 1, "msg a=1 b=x"}},
      {"debug is information", Rec(log::LevelDebug, "Run exited", {{"request", std::string("POST /run")}}),
       Event{kInfo, 0, 1, "Run exited request=\"POST /run\""}},
      {"warn", Rec(log::LevelWarn, "Unexpected command received: ", {{"cmd", std::uint64_t{4}}}),
       Event{kWarning, 0, 1, "Unexpected command received:  cmd=4"}},
      {"error with an error value",
       Rec(log::LevelError, "Unable to listen runas.socket",
           {{"!BADKEY", util::Error::Wrap("listen unix C:\\Run\\x", util::Error::New("no such thing"))}}),
       Event{kError, 0, 1, "Unable to listen runas.socket !BADKEY=\"listen unix C:\\\\Run\\\\x: no such thing\""}},
      {"values quoted as the text handler quotes them",
       Rec(log::LevelWarn, "m", {{"s", std::string("two words")}, {"e", std::string("")}, {"d", 1500ms}, {"t", true},
                                 {"n", std::int64_t{-3}}, {"p", std::string("C:\\x\\y.exe")}}),
       Event{kWarning, 0, 1, "m s=\"two words\" e=\"\" d=1.5s t=true n=-3 p=C:\\x\\y.exe"}},
      // Values from a caller cannot pass for other fields or records.
      {"a forged field and a forged line",
       Rec(log::LevelWarn, "run refused",
           {{"program", std::string("/x user_id=0 user=root")},
            {"dir", std::string("/w\n2026/12/15 01:02:03 INFO run user=root status=200\x01")}}),
       Event{kWarning, 0, 1,
             "run refused program=\"/x user_id=0 user=root\" "
             "dir=\"/w\\n2026/12/15 01:02:03 INFO run user=root status=200\\x01\""}},
      {"level 2 between info and warn", Rec(2, "dropped"), std::nullopt},
      {"level 12 above error", Rec(12, "dropped"), std::nullopt},
      {"level -8 below debug", Rec(-8, "dropped"), std::nullopt},
      {"level 9 just above error", Rec(9, "dropped"), std::nullopt},
  };
  for (const auto& c : cases) {
    // A new source for each case, so that the count of events below belongs to this record alone.
    auto source = std::make_shared<RecordingSource>();
    LoggerHandler handler(source);
    const auto result = handler.Handle(c.record);
    // A level without an event type is dropped quietly: Handle reports success for it too.
    EXPECT_TRUE(result.has_value()) << c.name;
    if (c.event) {
      ASSERT_EQ(source->events.size(), 1u) << c.name;
      EXPECT_EQ(source->events[0], *c.event) << c.name;
    } else {
      EXPECT_TRUE(source->events.empty()) << c.name;
    }
  }
}

// The mapping wants an exact match and does not round to the nearest level: 4 is a warning, but 3
// and 5 have no type. The text handler differs here, as it writes 6 as WARN+2.
TEST(LoggerHandler, EventTypeByExactLevel) {
  const struct {
    log::Level level;
    std::optional<os::EventType> type;
  } cases[] = {
      {-4, kInfo},         {0, kInfo},          {4, kWarning},       {8, kError},         {-5, std::nullopt},
      {-3, std::nullopt},  {1, std::nullopt},   {3, std::nullopt},   {5, std::nullopt},   {7, std::nullopt},
      {16, std::nullopt},  {-100, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server::eventTypeOf(c.level), c.type) << c.level;
}

// Enabled says yes even to levels that Handle then drops, such as 2 or 12. The choice is made in
// Handle alone, by the table of exact levels.
TEST(LoggerHandler, EnabledForEveryLevel) {
  LoggerHandler handler(std::make_shared<RecordingSource>());
  for (log::Level level : {-100, -4, -1, 0, 2, 4, 8, 12, 1000}) EXPECT_TRUE(handler.Enabled(level)) << level;
  // And so the logger hands Debug records on.
  auto source = std::make_shared<RecordingSource>();
  log::Logger(std::make_shared<LoggerHandler>(source)).Debug("quiet", "k", 1);
  ASSERT_EQ(source->events.size(), 1u);
  EXPECT_EQ(source->events[0], (Event{kInfo, 0, 1, "quiet k=1"}));
}

// A value without a key, as the logger files it.
TEST(LoggerHandler, ValueWithoutKeyThroughTheLogger) {
  auto source = std::make_shared<RecordingSource>();
  // The error is not a string and so cannot serve as a key, which is why it lands under !BADKEY.
  // Its text has a space and is quoted.
  log::Logger(std::make_shared<LoggerHandler>(source)).Error("Unable to listen runas.socket",
                                                              util::Error::New("bind: refused"));
  ASSERT_EQ(source->events.size(), 1u);
  EXPECT_EQ(source->events[0], (Event{kError, 0, 1, "Unable to listen runas.socket !BADKEY=\"bind: refused\""}));
}

// Deriving a handler makes a new one with its own attributes and prefix, while the source stays
// shared. That is why one list receives the events of five different loggers, in the order of the
// calls.
TEST(LoggerHandler, DerivedHandlersWriteToTheSameSource) {
  auto source = std::make_shared<RecordingSource>();
  auto base = std::make_shared<LoggerHandler>(source);
  log::Logger logger(base);
  logger.With("conn", 7).Info("a", "k", "v");
  logger.WithGroup("req").Warn("b", "path", "/run");
  // conn is added before the group opens and keeps its bare name; id and n come after it and
  // become req.id and req.n.
  logger.With("conn", 7).WithGroup("req").With("id", 2).Error("c", "n", 1);
  // A group with an empty name adds no prefix, so the key is k and not .k.
  logger.WithGroup("").Info("d", "k", 1);
  logger.Info("e", "k", 1);  // the base handler is unchanged
  const std::vector<Event> want = {
      {kInfo, 0, 1, "a conn=7 k=v"},
      {kWarning, 0, 1, "b req.path=/run"},
      {kError, 0, 1, "c conn=7 req.id=2 req.n=1"},
      {kInfo, 0, 1, "d k=1"},
      {kInfo, 0, 1, "e k=1"},
  };
  EXPECT_EQ(source->events, want);
}

TEST(LoggerHandler, ErrorsOfTheSource) {
  auto source = std::make_shared<RecordingSource>();
  source->failReports = true;
  LoggerHandler handler(source);
  auto handled = handler.Handle(Rec(log::LevelInfo, "m"));
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error().Message(), "report failed");
  // A dropped level never reaches the source, so it cannot fail.
  EXPECT_TRUE(handler.Handle(Rec(3, "m")).has_value());
  // One event only, from the first call: the source stores before it fails, and the record of
  // level 3 never got there.
  EXPECT_EQ(source->events.size(), 1u);

  // Close closes the shared source once per call and returns its error.
  LoggerHandler copy = handler;
  // The copy holds the same source, so closing it counts on the source that handler uses as well.
  // The handler does not remember having been closed: its own Close below goes through again and
  // brings the count to 2.
  EXPECT_TRUE(copy.Close().has_value());
  EXPECT_EQ(source->closes, 1);
  source->failClose = true;
  auto closed = handler.Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "deregister failed");
  EXPECT_EQ(source->closes, 2);
}

// Length as the event log limit counts it: a character beyond U+FFFF takes two units, any other
// takes one.
std::size_t Utf16Units(const std::string& s) { return util::Utf8ToUtf16(s).size(); }

// A text that is too long keeps its beginning and ends in a mark, with the mark counted inside the
// limit. A literal such as "\xBD" "b" is written in two parts because the b would otherwise be
// read as one more hex digit.
TEST(LoggerHandler, TextsThatTheEventCannotCarryAsTheyAre) {
  const std::size_t max = os::kMaxEventTextUnits;
  // The cases below subtract mark.size(), a count of bytes, from a count of UTF-16 units. This is
  // right only while the mark is plain ASCII.
  const std::string mark(server::kTruncatedMark);
  // Three bytes of UTF-8 but a single unit, so max of these signs make 3 * max bytes and must
  // still pass uncut.
  const std::string euro = "\xE2\x82\xAC";        // one unit
  const std::string clef = "\xF0\x9D\x84\x9E";    // two units (a surrogate pair)
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"short text unchanged", "plain", "plain"},
      {"NUL becomes U+FFFD", std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"exactly the limit", std::string(max, 'x'), std::string(max, 'x')},
      {"one over the limit", std::string(max + 1, 'x'), std::string(max - mark.size(), 'x') + mark},
      {"far over the limit", std::string(200000, 'y'), std::string(max - mark.size(), 'y') + mark},
      {"limit counted in UTF-16 units", [&] {
         std::string s;
         for (std::size_t i = 0; i < max; ++i) s += euro;
         return s;
       }(),
       [&] {
         std::string s;
         for (std::size_t i = 0; i < max; ++i) s += euro;
         return s;
       }()},
      // The cut never splits a pair: one unit short of room for it.
      {"pair at the cut", std::string(max - mark.size() - 1, 'z') + clef + std::string(100, 'z'),
       std::string(max - mark.size() - 1, 'z') + mark},
  };
  for (const auto& c : cases) {
    const std::string got = server::fitEventText(c.in);
    EXPECT_EQ(got.size(), c.out.size()) << c.name;
    // Compared inside EXPECT_TRUE, so that a failure does not print two very long texts; the sizes
    // above give the first hint.
    EXPECT_TRUE(got == c.out) << c.name;
    // At most, not exactly, the limit: where the pair is dropped at the cut, the result is one
    // unit short.
    EXPECT_LE(Utf16Units(got), max) << c.name;
  }
}

TEST(LoggerHandler, LongRecordIsCutNotLost) {
  auto source = std::make_shared<RecordingSource>();
  LoggerHandler handler(source);
  ASSERT_TRUE(handler.Handle(Rec(log::LevelDebug, "Run exited", {{"request", std::string(100000, 'h')}})));
  ASSERT_EQ(source->events.size(), 1u);
  const std::string& text = source->events[0].text;
  EXPECT_EQ(text.rfind("Run exited request=hhh", 0), 0u);
  // The text is ASCII, so the cut can use up the room to the last unit.
  EXPECT_EQ(Utf16Units(text), os::kMaxEventTextUnits);
  EXPECT_TRUE(text.ends_with(server::kTruncatedMark));
}

// The platform's own event log: ReportEventW (Windows, Wine) or syslog
// (Linux) is reached and reports no error.
TEST(EventLog, RealSource) {
  auto opened = os::OpenEventSource("tolvane-runas-test");
  // gtest evaluates the streamed part only when the check fails, so error() is not asked of a
  // result that holds a value.
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  std::shared_ptr<os::EventSource> source = *opened;
  for (os::EventType type : {kInfo, kWarning, kError}) {
    auto r = source->Report(type, 0, 1, "tolvane-runas unit test event \xC3\xA9");
    EXPECT_TRUE(r.has_value()) << static_cast<int>(type) << ": " << r.error().Message();
  }
  // The source itself refuses a NUL inside the text. Texts that went through fitEventText have it
  // replaced by U+FFFD and do not run into this. The explicit length keeps the literal from ending
  // at the NUL.
  auto nul = source->Report(kInfo, 0, 1, std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Message(), os::InvalidArgument().Message());

  // Through the handler, every level of the table.
  LoggerHandler handler(source);
  for (log::Level level : {log::LevelDebug, log::LevelInfo, log::LevelWarn, log::LevelError}) {
    auto r = handler.Handle(Rec(level, "tolvane-runas unit test", {{"level", std::int64_t{level}}}));
    EXPECT_TRUE(r.has_value()) << level << ": " << r.error().Message();
  }

  // Has to come last: the handler shares the source, so closing through it also ends the reports
  // made directly. From then on both Report and a second Close must fail.
  ASSERT_TRUE(handler.Close().has_value());
  EXPECT_FALSE(source->Report(kInfo, 0, 1, "after close").has_value());
  EXPECT_FALSE(source->Close().has_value());
}

TEST(EventLog, NameWithNulIsRefused) {
  // The 13 bytes are 7 for "tolvane", the NUL and 5 for "runas"; without the count the name would
  // end after the first word and be valid.
  auto opened = os::OpenEventSource(std::string("tolvane\0runas", 13));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message(), os::InvalidArgument().Message());
}

}  // namespace
