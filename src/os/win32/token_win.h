// The user of a process's token, as a string SID and as an account name;
// shared by the private directory's owner check and the record of who ran
// a program.
#pragma once

#include <windows.h>

#include <string>

#include "util/error.h"

namespace os::win32 {

struct TokenAccount {
  std::wstring sid;   // "S-1-5-21-..."
  std::wstring name;  // DOMAIN\name; empty when LookupAccountSidW knows none
};

// The user of `process`'s token (OpenProcessToken with TOKEN_QUERY,
// GetTokenInformation(TokenUser)); the name is looked up only when
// `withName` is set.
util::Result<TokenAccount> ProcessUser(HANDLE process, bool withName);

// An account as messages name it: DOMAIN\name (LookupAccountSidW), else
// the string SID; "nobody" for a null SID.
std::wstring AccountText(PSID sid);

}  // namespace os::win32
