#include <windows.h>

#include "os/admin.h"

namespace os {

bool IsAdmin() {
  // The Administrators group, enabled in the token the thread acts with:
  // an elevated administrator, or SYSTEM. An administrator's filtered token
  // (User Account Control before the prompt) holds the group for denying
  // only, which CheckTokenMembership does not count.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &administrators)) {
    return false;
  }
  BOOL member = FALSE;
  const BOOL asked = CheckTokenMembership(nullptr, administrators, &member);
  FreeSid(administrators);
  return asked && member;
}

}  // namespace os
