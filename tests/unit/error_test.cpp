/*
 * Checks that an error's message grows from the outside in while its cause and system code stay
 * reachable. Parse, Open and Outer form a small call chain for this. A failure starts in Parse,
 * gains its context in Open and passes Outer unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "util/error.h"

namespace {

using util::Error;
using util::Result;

Result<int> Parse(bool ok) {
  if (!ok) return util::Fail(Error::FromSystem(2));
  return 7;
}

Result<int> Open(bool ok) {
  // On success 7 comes back and 8 is returned; on failure TRY_CTX leaves Open at once with the
  // context put before the message.
  int v = TRY_CTX("open executable", Parse(ok));
  return v + 1;
}

Result<void> Outer(bool ok) {
  int v = TRY(Open(ok));
  if (v != 8) return util::Fail("wrong value");
  return util::Ok();
}

TEST(Error, WrapKeepsTheCauseReachable) {
  const Error inner = Error::New("access denied");
  const Error outer = Error::Wrap("open executable", inner);
  EXPECT_EQ(outer.Message(), "open executable: access denied");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "access denied");
  EXPECT_EQ(outer.Cause()->Cause(), nullptr);
  // With a single wrap the root and the direct cause are the same object, hence the comparison of
  // addresses.
  EXPECT_EQ(&outer.Root(), outer.Cause());
  EXPECT_FALSE(outer.Code().has_value());
}

TEST(Error, SystemCodeSurvivesWrapping) {
  const Error e = Error::Wrap("b", Error::Wrap("a", Error::FromSystem(5)));
  EXPECT_EQ(e.Code(), 5u);
  EXPECT_EQ(e.Message(), "b: a: " + e.Root().Message());
  EXPECT_FALSE(e.Root().Message().empty());
}

TEST(Error, FromSyscallNamesTheCallAndKeepsTheCode) {
  struct Case {
    Error error;
    std::string context;
  };
  // A path joins the call's name after a space; without one the name stands alone, whichever
  // integer type carries the code.
  const Case cases[] = {
      {Error::FromSyscall("open", "/var/x", 2), "open /var/x"},
      {Error::FromSyscall("run pkexec", 2), "run pkexec"},
      {Error::FromSyscall("NtQuerySystemInformation", std::int64_t{2}), "NtQuerySystemInformation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.Message(), c.context + ": " + Error::FromSystem(2).Message());
    EXPECT_EQ(c.error.Code(), 2u);
  }
}

TEST(Error, TryPropagatesWithContext) {
  EXPECT_TRUE(Outer(true).has_value());
  const auto failed = Outer(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "open executable: " + Error::FromSystem(2).Message());
  EXPECT_EQ(failed.error().Code(), 2u);
}

}  // namespace
