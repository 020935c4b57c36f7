#include <gtest/gtest.h>
#include <windows.h>

#include "os/system_error.h"
#include "os/win32/wide_win.h"

namespace {

// The system's own message: Wine and Windows word it differently.
TEST(SystemError, FormatMessageTexts) {
  const std::string notFound = util::Error::FromSystem(ERROR_FILE_NOT_FOUND).Message();
  EXPECT_TRUE(notFound == "File not found." || notFound == "The system cannot find the file specified.") << notFound;
  const std::string denied = util::Error::FromSystem(ERROR_ACCESS_DENIED).Message();
  EXPECT_TRUE(denied == "Access denied." || denied == "Access is denied.") << denied;
  for (util::SystemCode code : {2u, 5u, 87u}) {
    const std::string text = util::Error::FromSystem(code).Message();
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
  }
}

TEST(SystemError, CodeWithoutMessage) {
  EXPECT_EQ(util::Error::FromSystem(0x2000FFFF).Message(), "winapi error #536936447");
}

TEST(SystemError, LastError) {
  SetLastError(ERROR_ACCESS_DENIED);
  const util::Error e = util::Error::FromLastSystemError();
  EXPECT_EQ(e.Code(), static_cast<util::SystemCode>(ERROR_ACCESS_DENIED));
}

TEST(Wide, TextWithNulCannotBeHandedOver) {
  const auto bad = os::win32::ToWide(std::string("a\0b", 3));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid argument");
  const auto good = os::win32::ToWide("\xC3\xA9");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, std::wstring(L"\u00E9"));
}

}  // namespace
