#include <gtest/gtest.h>
#include <windows.h>

#include "os/admin.h"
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

// The probe asks the token, not what the token may open: a thread that acts
// with a token whose Administrators group is for denying only (as an
// administrator's token is before the elevation prompt) is no
// administrator, and the process's own token answers again afterwards.
TEST(IsAdmin, AsksTheToken) {
  const bool process = os::IsAdmin();
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY, &own));
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                       0, &administrators));
  SID_AND_ATTRIBUTES denyOnly{administrators, 0};
  HANDLE filtered = nullptr;
  ASSERT_TRUE(CreateRestrictedToken(own, 0, 1, &denyOnly, 0, nullptr, 0, nullptr, &filtered));
  HANDLE impersonation = nullptr;
  ASSERT_TRUE(DuplicateToken(filtered, SecurityImpersonation, &impersonation));
  ASSERT_TRUE(SetThreadToken(nullptr, impersonation));
  const bool whileFiltered = os::IsAdmin();
  ASSERT_TRUE(RevertToSelf());
  EXPECT_FALSE(whileFiltered);
  EXPECT_EQ(os::IsAdmin(), process);
  CloseHandle(impersonation);
  CloseHandle(filtered);
  CloseHandle(own);
  FreeSid(administrators);
}

}  // namespace
