// The table of functions that may run elevated: registration, the JSON
// wrapper around each function, and the local call.
#include <gtest/gtest.h>

#include <string>

#include "app/install.h"
#include "elevator/callable.h"
#include "fixtures/records.h"
#include "support/fault_of.h"
#include "util/fault.h"

namespace {

using elevator::Empty;
using fixture::EchoArgs;
using fixture::EchoResult;

// A struct that nothing describes as a record; the assertion on it below shows that being a struct
// is not enough.
struct Undescribed {
  int value = 0;
};

static_assert(elevator::Record<Empty>);
static_assert(elevator::Record<EchoArgs>);
static_assert(!elevator::Record<int>);
static_assert(!elevator::Record<std::string>);
static_assert(!elevator::Record<Undescribed>);
static_assert(!elevator::Record<EchoArgs*>);

// The function table outlives a single test, so it is emptied on both sides of each one. Without
// the first Init the table sizes asserted below would count leftovers; without the second, a
// lambda holding references to a finished test's locals would stay registered.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { elevator::Init(); }
  void TearDown() override { elevator::Init(); }
};

using testing_support::FaultOf;

TEST_F(Registry, EmptyRecordInAndOut) {
  const auto callable =
      elevator::Register<Empty, Empty>("tolvane-runas/tests.empty", [](Empty*) -> util::Result<Empty> { return Empty{}; });
  EXPECT_EQ(callable.funcName, "tolvane-runas/tests.empty");
  // value_or turns a failed call into a text that cannot equal the expected one, so the comparison
  // fails instead of reading a missing value.
  EXPECT_EQ(elevator::callRunnerLocal("tolvane-runas/tests.empty", "{}").value_or("<error>"), "{}");
  EXPECT_EQ(*elevator::EncodeRecord(Empty{}), "{}");
}

TEST_F(Registry, RecordsTravelAsJson) {
  elevator::Register<EchoArgs, EchoResult>("tolvane-runas/tests.echo", [](EchoArgs* a) -> util::Result<EchoResult> {
    // The added mark and the doubling (-21 becomes -42) show that the output comes from the
    // function and is not the input handed back.
    return EchoResult{a->text + "!", a->number * 2, "here"};
  });
  const auto out = elevator::callRunnerLocal("tolvane-runas/tests.echo",
                                             R"({"text":"a \"b\" \u00e9\\","number":-21})");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // The escaped letter comes out as its two UTF-8 bytes, while quotes and the backslash are
  // escaped again; comparing the whole text also pins the field order.
  EXPECT_EQ(*out, "{\"text\":\"a \\\"b\\\" \xC3\xA9\\\\!\",\"doubled\":-42,\"directory\":\"here\"}");
  const auto decoded = elevator::DecodeRecord<EchoResult>(*out);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->text, "a \"b\" \xC3\xA9\\!");
  EXPECT_EQ(decoded->doubled, -42);
}

// The argument starts as a zero record; what the document names is set,
// the rest is left as it is. A document that cannot be decoded never reaches
// the function, and its error comes back unchanged.
TEST_F(Registry, ArgumentDecoding) {
  int calls = 0;
  EchoArgs seen;
  // Captures by reference, so the locals above must outlive the calls; the record is copied
  // because only a pointer to it arrives.
  elevator::Register<EchoArgs, Empty>("tolvane-runas/tests.args", [&](EchoArgs* a) -> util::Result<Empty> {
    ++calls;
    seen = *a;
    return Empty{};
  });
  // Of a key given twice the last value counts, so number 1 and then 2 ends as 2. An unknown key
  // is skipped with its nested value, and null, for the document or for a field, leaves the zero
  // value.
  const struct {
    std::string input;
    std::string text;
    std::int64_t number;
  } good[] = {
      {"{}", "", 0},
      {"null", "", 0},
      {" \n{\"number\": 7}\t", "", 7},
      {R"({"text":"x","number":1,"unknown":[1,{"a":null}],"number":2})", "x", 2},
      {R"({"text":null,"number":null})", "", 0},
      {R"({"Text":"other case is another key"})", "", 0},
  };
  for (const auto& c : good) {
    calls = 0;
    const auto out = elevator::callRunnerLocal("tolvane-runas/tests.args", c.input);
    ASSERT_TRUE(out.has_value()) << c.input << ": " << out.error().Message();
    EXPECT_EQ(*out, "{}");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.text, c.text) << c.input;
    EXPECT_EQ(seen.number, c.number) << c.input;
  }
  // The rows go from broken JSON through whole documents of the wrong kind to single fields that
  // do not fit, such as a number beyond the 64-bit range. The 100000 brackets must end in an
  // error, not in an exhausted stack. The last row gives its length, 12, because a plain literal
  // would end at the NUL.
  const struct {
    std::string input;
    std::string message;  // the whole message, or its start when it ends in "*"
  } bad[] = {
      {"", "json: *"},
      {"{", "json: *"},
      {"{} {}", "json: *"},
      {"{\"text\":\"x\",}", "json: *"},
      {"[]", "json: cannot decode array into a record"},
      {"\"{}\"", "json: cannot decode string into a record"},
      {"12", "json: cannot decode number into a record"},
      {"true", "json: cannot decode true into a record"},
      {R"({"number":"7"})", "json: field \"number\": cannot decode string: *"},
      {R"({"number":1.5})", "json: field \"number\": cannot decode number: *"},
      {R"({"number":99999999999999999999})", "json: field \"number\": cannot decode number: *"},
      {R"({"text":["a"]})", "json: field \"text\": cannot decode array: *"},
      {std::string(100000, '['), "json: *"},
      {std::string("{\"text\":\"\0\"}", 12), "json: *"},
  };
  for (const auto& c : bad) {
    calls = 0;
    const auto out = elevator::callRunnerLocal("tolvane-runas/tests.args", c.input);
    ASSERT_FALSE(out.has_value()) << c.input;
    if (c.message.back() == '*') {
      // A pattern such as "json: *" gives the 6 characters before the star as the required start,
      // and the message must then go on beyond them.
      const std::string start = c.message.substr(0, c.message.size() - 1);
      EXPECT_EQ(out.error().Message().substr(0, start.size()), start) << out.error().Message();
      EXPECT_GT(out.error().Message().size(), start.size());
    } else {
      EXPECT_EQ(out.error().Message(), c.message);
    }
    EXPECT_EQ(calls, 0) << c.input.substr(0, 20);
  }
}

TEST_F(Registry, FunctionErrorComesBackUnchanged) {
  elevator::Register<Empty, Empty>("tolvane-runas/tests.fail", [](Empty*) -> util::Result<Empty> {
    return util::Fail(util::Error::Wrap("open service", util::Error::FromSystem(5)));
  });
  const auto out = elevator::callRunnerLocal("tolvane-runas/tests.fail", "{}");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "open service: " + util::Error::FromSystem(5).Message());
  // Text alone would satisfy the message check; the code and the cause show that the error object
  // itself came through the wrapper.
  EXPECT_EQ(out.error().Code(), 5u);
  ASSERT_NE(out.error().Cause(), nullptr);
}

TEST_F(Registry, UnknownNameIsAnError) {
  elevator::Register<Empty, Empty>("tolvane-runas/tests.known", [](Empty*) -> util::Result<Empty> { return Empty{}; });
  // Lookup takes the name byte for byte: another case or a trailing space is a different name. The
  // argument is valid each time, so the name alone causes the failure.
  for (const std::string name : {"tolvane-runas/tests.Known", "tolvane-runas/tests.known ", "", "x"}) {
    const auto out = elevator::callRunnerLocal(name, "{}");
    ASSERT_FALSE(out.has_value()) << name;
    EXPECT_EQ(out.error().Message(), "unknown function " + name);
  }
}

// A later registration under the same name replaces the earlier one, for
// every handle that carries the name.
TEST_F(Registry, SecondRegistrationReplacesTheFirst) {
  const auto first = elevator::Register<Empty, EchoResult>(
      "tolvane-runas/tests.twice", [](Empty*) -> util::Result<EchoResult> { return EchoResult{"first", 1, ""}; });
  const auto second = elevator::Register<Empty, EchoResult>(
      "tolvane-runas/tests.twice", [](Empty*) -> util::Result<EchoResult> { return EchoResult{"second", 2, ""}; });
  EXPECT_EQ(first.funcName, second.funcName);
  EXPECT_EQ(elevator::runnerTable().size(), 1u);
  const auto out = elevator::callRunnerLocal(first.funcName, "{}");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(elevator::DecodeRecord<EchoResult>(*out)->text, "second");
}

// A name must exist and must travel as one word of a command line.
TEST_F(Registry, NamesThatStopTheProcess) {
  // The fault shows the name quoted, with tab, quote, NUL and DEL in escaped form; an empty name
  // has a message of its own.
  const struct {
    std::string name;
    std::string fault;
  } cases[] = {
      {"", "unable to find function name"},
      {"tolvane-runas/tests.a b", "invalid function name \"tolvane-runas/tests.a b\""},
      {"tolvane-runas/tests.a\tb", R"(invalid function name "tolvane-runas/tests.a\tb")"},
      {"tolvane-runas/tests.\"q\"", R"(invalid function name "tolvane-runas/tests.\"q\"")"},
      {std::string("a\0b", 3), R"(invalid function name "a\x00b")"},
      {"a\x7F", R"(invalid function name "a\x7f")"},
  };
  for (const auto& c : cases) {
    const std::string fault = FaultOf([&] {
      (void)elevator::Register<Empty, Empty>(c.name, [](Empty*) -> util::Result<Empty> { return Empty{}; });
    });
    EXPECT_EQ(fault, c.fault);
  }
  // The name is checked before anything is stored, so a refused registration leaves no entry.
  EXPECT_TRUE(elevator::runnerTable().empty());
}

// The product's two functions, under the names that travel on the elevated
// command line of both builds.
TEST_F(Registry, InstallFunctions) {
  app::RegisterInstallFunctions();
  EXPECT_EQ(app::installCallable().funcName, "tolvane-runas/windows.doInstall");
  EXPECT_EQ(app::uninstallCallable().funcName, "tolvane-runas/windows.doUninstall");
  ASSERT_EQ(elevator::runnerTable().size(), 2u);
  // Both take a record: a document that is not one is refused before the
  // function (which would change the machine) runs.
  for (const std::string name : {"tolvane-runas/windows.doInstall", "tolvane-runas/windows.doUninstall"}) {
    // Keep this an array: an empty object would decode into a record and run the real install or
    // uninstall on the test machine.
    const auto out = elevator::callRunnerLocal(name, "[1]");
    ASSERT_FALSE(out.has_value()) << name;
    EXPECT_FALSE(out.error().Message().empty());
  }
}

}  // namespace
