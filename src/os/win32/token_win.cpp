#include "os/win32/token_win.h"

#include <sddl.h>

#include <vector>

#include "os/win32/unique_win.h"

namespace os::win32 {

namespace {

std::wstring AccountName(PSID sid) {
  DWORD nameSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use;
  // Expected to fail; it only fills in the sizes, terminators included. The second call sets them
  // to lengths without terminators: 4 and then 3 for "ann".
  LookupAccountSidW(nullptr, sid, nullptr, &nameSize, nullptr, &domainSize, &use);
  if (nameSize == 0) return {};
  std::vector<wchar_t> name(nameSize);
  std::vector<wchar_t> domain(domainSize != 0 ? domainSize : 1);
  if (!LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize, &use)) return {};
  const std::wstring user(name.data(), nameSize);
  return domainSize == 0 ? user : std::wstring(domain.data(), domainSize) + L"\\" + user;
}

}  // namespace

std::wstring AccountText(PSID sid) {
  if (sid == nullptr) return L"nobody";
  std::wstring name = AccountName(sid);
  if (!name.empty()) return name;
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"an unknown account";
  const UniqueLocal heldText(text);
  return text;
}

util::Result<TokenAccount> ProcessUser(HANDLE process, bool withName) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return util::Fail(util::Error::FromLastSystemError());
  const UniqueHandle owner(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size != 0 ? size : 1);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  // Points into buf, which must therefore stay alive and unresized until AccountName has run.
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return util::Fail(util::Error::FromLastSystemError());
  const UniqueLocal heldText(text);
  TokenAccount account{text, {}};
  if (withName) account.name = AccountName(sid);
  return account;
}

}  // namespace os::win32
