#include <windows.h>

#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "os/dll_search.h"
#include "os/win32/file_win.h"
#include "os/win32/place_win.h"
#include "os/win32/system_library_win.h"
#include "os/win32/unique_win.h"
#include "os/win32/wide_win.h"
#include "util/ascii.h"

namespace os {
namespace {

// How many of a program's own DLLs (in its protected folder) have their
// imports judged in turn.
constexpr std::size_t kMaxOwnDlls = 256;

constexpr std::uint16_t kMachineX86 = 0x14c;

// Positional reads of an open file, which leave nobody else's position to
// keep (nothing else reads the image through this handle meanwhile).
ImageReader readerOf(HANDLE h) {
  return [h](std::uint64_t offset, std::span<std::byte> into) -> util::Result<void> {
    std::size_t done = 0;
    while (done < into.size()) {
      OVERLAPPED at{};
      const std::uint64_t where = offset + done;
      at.Offset = static_cast<DWORD>(where);
      at.OffsetHigh = static_cast<DWORD>(where >> 32);
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size() - done, 1 << 20));
      if (!ReadFile(h, into.data() + done, want, &n, &at)) return util::Fail(util::Error::FromSystem(GetLastError()));
      if (n == 0) return util::Fail("end of file");
      done += n;
    }
    return {};
  };
}

std::wstring folderFrom(UINT (*get)(LPWSTR, UINT)) {
  wchar_t buf[MAX_PATH];
  const UINT n = get(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

// The folders the loader searches before the current directory, but for
// the program's own: the system directory of the image's machine and the
// Windows folder. Both are changed by TrustedInstaller alone.
std::vector<std::wstring> systemFolders(std::uint16_t machine) {
  std::vector<std::wstring> folders;
  std::wstring system = machine == kMachineX86 ? folderFrom(GetSystemWow64DirectoryW) : std::wstring();
  if (system.empty()) system = folderFrom(GetSystemDirectoryW);
  if (!system.empty()) folders.push_back(system);
  if (std::wstring windows = folderFrom(GetSystemWindowsDirectoryW); !windows.empty()) folders.push_back(windows);
  return folders;
}

bool isFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A file name as the loader completes it: ".dll" added to a name without an
// extension.
std::wstring withExtension(std::wstring name) {
  if (name.find(L'.') == std::wstring::npos) name += L".dll";
  return name;
}

bool apiSetImplemented(std::string_view dll) {
  using Implemented = BOOL(WINAPI*)(PCSTR);
  // Windows 10 and later; where kernelbase lacks it, the set is looked for
  // as a file.
  static const Implemented implemented = [] {
    const HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
    return kernelbase == nullptr
               ? nullptr
               : win32::EntryPoint<Implemented>(GetProcAddress(kernelbase, "IsApiSetImplemented"));
  }();
  if (implemented == nullptr) return false;
  std::string contract(dll);
  if (contract.size() > 4 && util::LowerAscii(contract.substr(contract.size() - 4)) == ".dll") {
    contract.resize(contract.size() - 4);
  }
  return implemented(contract.c_str()) != FALSE;
}

std::wstring parentOf(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L'\\');
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

}  // namespace

util::Result<void> RequireSafeImportsOf(NativeHandle image, bool inPlace) {
  const ImageImports imports = TRY(ReadImageImports(readerOf(image)));
  if (!imports.portableExecutable) return {};
  const std::vector<std::wstring> system = systemFolders(imports.machine);
  // The program's own folder, which only the three can change, where it
  // runs in place.
  std::wstring own;
  if (inPlace) {
    if (auto final = win32::FinalPathOf(image)) own = parentOf(*final);
  }
  std::deque<std::wstring> ownDlls;
  std::unordered_set<std::string> queued;  // lower-case names
  auto foundSafely = [&](std::string_view dll) {
    const util::Result<std::wstring> wide = win32::ToWide(dll);
    if (!wide) return false;
    if (IsApiSetName(dll) && apiSetImplemented(dll)) return true;
    const std::wstring name = withExtension(*wide);
    for (const std::wstring& folder : system) {
      if (isFile(folder + L"\\" + name)) return true;
    }
    if (own.empty() || !isFile(own + L"\\" + name)) return false;
    if (queued.insert(util::LowerAscii(win32::FromWide(name))).second) ownDlls.push_back(own + L"\\" + name);
    return true;
  };
  std::string importer = "the program";
  std::optional<std::string> unsafe = FirstUnsafeImport(imports.dlls, foundSafely);
  while (!unsafe && !ownDlls.empty()) {
    if (queued.size() > kMaxOwnDlls) {
      return util::Fail("the program's own DLLs are more than " + std::to_string(kMaxOwnDlls) + " to judge");
    }
    const std::wstring path = ownDlls.front();
    ownDlls.pop_front();
    // Only the three can change it (its folder is protected): no sharing
    // is denied, so a DLL that a running program has loaded opens too.
    const OwnedHandle dll(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!dll) return util::Fail(util::Error::FromSyscall("open", win32::FromWide(path), GetLastError()));
    const ImageImports its = TRY(ReadImageImports(readerOf(dll.get())));
    importer = win32::FromWide(path.substr(path.find_last_of(L'\\') + 1));
    unsafe = FirstUnsafeImport(its.dlls, foundSafely);
  }
  if (!unsafe) return {};
  return util::Fail((importer == "the program" ? importer : "the program's " + importer) + " imports " + *unsafe +
                    ", which is neither in the system folders nor beside the program in a folder that only "
                    "administrators can change (the working directory and PATH would be searched for it)");
}

namespace {

// Whether nobody but the three can change the folder `path` or put a file
// into it, nor replace it or a folder above it.
bool protectedFolder(const std::string& path) {
  const util::Result<std::wstring> wide = win32::ToWide(path);
  if (!wide) return false;
  const OwnedHandle h(CreateFileW(wide->c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return false;
  }
  const auto final = win32::FinalPathOf(h.get());
  const auto self = win32::SecuredObjectOf(h.get(), path);
  if (!final || !self || !OnlyTrustedCanChange(*self, ChainPlace::ProgramFolder)) return false;
  const auto above = win32::FoldersAbove(*final, h.get());
  if (!above) return false;
  for (const SecuredObject& folder : *above) {
    if (!OnlyTrustedCanChange(folder, ChainPlace::Above)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> ProtectSearchPath(std::vector<std::string> env) {
  for (std::string& entry : env) {
    if (entry.size() < 5 || util::LowerAscii(entry.substr(0, 5)) != "path=") continue;
    entry = entry.substr(0, 5) + FilterSearchPath(std::string_view(entry).substr(5), protectedFolder);
  }
  return env;
}

}  // namespace os
